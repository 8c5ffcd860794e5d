// The day file: one entry per line, CR LF, in a file named after today, and
// the screen lines that tell the operator what became of each entry.
#ifndef SCANLOG_DAY_FILE_H
#define SCANLOG_DAY_FILE_H

#include "checked_append.h"
#include "day_file_io.h"
#include "own_lines.h"
#include "text.h"

// Another station may hold the file for the moment of one entry; waiting a
// quarter of a second costs nothing at scanning speed and saves the entry
// (doc/developers.md has how often it is tried, and why).
const int BUSY_WAIT_MS = 250;
const int BUSY_RETRY_MS = 2;
const int BUSY_RETRIES = BUSY_WAIT_MS / BUSY_RETRY_MS;
// A quiet station looks at its lines this long after its last entry, then
// at ever longer gaps as they age, up to the longest gap.
const int FIRST_LOOK_MS = 5000;
const int LONGEST_LOOK_GAP_MS = 40000;

// All the day file keeps between entries. Zeroed, as static storage is, it
// is a station that has stored nothing yet.
struct DayFile {
    Text NAZEV;             // the day file's name, built for each entry
    FileIdentity identity;  // of the file open now
    OwnLines own;
    Append append;  // being written under the lock now
    UnsureWrite unsure;
    // The unsure write turned out stored; the screen has not said so yet.
    bool stored_late;
    Text stored_late_entry;
    Text stored_late_file;
    // A name this station made goes on being flushed into its folder until
    // that once succeeds: a failed entry whose bytes could not be taken
    // back leaves the file non-empty, and the next entry would not know it
    // is new.
    bool name_unflushed;
    char scratch[APPEND_CAPACITY + 1];
};

// Today's file name, into day.NAZEV.
void BuildFileName(DayFile& day);

// Appends the entry to today's file and finishes the screen line with the
// confirmation or a failure line and the alert. True when the entry is on
// disk.
bool StoreEntry(DayFile& day, const Text& entry);

// How long a quiet station waits before it looks at its lines again, or -1
// when nothing is looked after any more.
int NextLookMs(const DayFile& day);
// Looks whether the kept lines still stand where they went and writes again
// those that do not, each on a line of the screen of its own after a line
// end; settles an unsure write. True when it showed any line, so that the
// prompt is shown again.
bool LookAgain(DayFile& day);

// At the end of input: an unsure write is settled before the program
// ends, so that a rescan after a restart does not store its entry twice;
// where it cannot be, the screen says so.
void EndDayFile(DayFile& day);

#endif
