// Clock readings and the two-digit fields that time stamps and day file
// names are made of. Both readings fill the same four fields.
#ifndef SCANLOG_CLOCK_FIELDS_H
#define SCANLOG_CLOCK_FIELDS_H

#include <cstdint>

#include "clock_io.h"
#include "text.h"

extern uint16_t RR;  // hour, or year
extern uint16_t MM;  // minute, or month
extern uint16_t DD;  // second, or day of the month
extern uint16_t DT;  // hundredths, or day of the week (0 is Sunday)
extern Text PRAC;    // one formatted field

// Decimal without leading zeros, with a "0" in front when that is one digit.
// Leaves the result in PRAC.
void TwoDigitField(uint16_t value);

// Plain decimal, for the year. Leaves the result in PRAC.
void DecimalField(uint16_t value);

// Reads the time and puts HH:MM:SS in `stamp`.
void BuildTimeStamp(Text& stamp);

#endif
