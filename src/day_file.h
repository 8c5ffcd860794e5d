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

// True while some of this station's confirmed lines are still looked after.
bool OwnLinesToLookAt();
// Looks whether they still stand where they went and writes again those
// that do not, each on a line of the screen of its own after a line end.
// True when it wrote any, so that the prompt is shown again.
bool LookAtOwnLines();

#endif
