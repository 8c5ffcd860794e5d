// The day file: one entry per line, CR LF, in a file named after today.
#ifndef SCANLOG_DAY_FILE_H
#define SCANLOG_DAY_FILE_H

#include "text.h"

// Work text: the time stamp while it is shown, then the day file name.
extern Text NAZEV;

// Builds today's file name in NAZEV.
void BuildFileName();

// Appends the entry to today's file and finishes the screen line with the
// confirmation or a failure line and the alert. True when the entry is on
// disk.
bool StoreEntry(const Text& entry);

#endif
