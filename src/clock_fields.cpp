#include "clock_fields.h"

uint16_t RR;
uint16_t MM;
uint16_t DD;
uint16_t DT;
Text PRAC;

void DecimalField(uint16_t value) {
    char digits[5];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    ClearText(PRAC);
    while (count > 0) AppendBytes(PRAC, &digits[--count], 1);
}

void TwoDigitField(uint16_t value) {
    DecimalField(value);
    if (PRAC.length == 1) {
        PRAC.bytes[1] = PRAC.bytes[0];
        PRAC.bytes[0] = '0';
        PRAC.length = 2;
    }
}

void BuildTimeStamp(Text& stamp) {
    ReadTime();
    TwoDigitField(RR);
    ClearText(stamp);
    AppendText(stamp, PRAC);
    AppendText(stamp, ":");
    TwoDigitField(MM);
    AppendText(stamp, PRAC);
    AppendText(stamp, ":");
    TwoDigitField(DD);
    AppendText(stamp, PRAC);
}
