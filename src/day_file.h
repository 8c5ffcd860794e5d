// The day file: one entry per line, CR LF, in a file named after today, and
// the report of what became of each entry, for the screen to tell.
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
// Piped codes have nobody at the screen: they wait through the longest
// turn a neighbour on a slow share takes, and a file held for good still
// refuses each code within seconds.
const int PIPED_BUSY_WAIT_MS = 5000;
// Each step since a station's last turn takes it a place further ahead in
// line, up to half the places: about one neighbour's entry on a share.
const int WAIT_STEP_MS = 8;
// The tries count too, up to this many times the wait, so that a share
// that answers slowly cannot stretch it without end.
const int WAIT_WITH_TRIES_FACTOR = 4;
// A station that found the file held in this time has neighbours at work:
// it takes its turns behind those waiting. One alone asks nothing more.
const int NEIGHBOURS_SEEN_MS = 60000;

// A quiet station looks at its lines this long after its last entry, then
// at ever longer gaps as they age, up to the longest gap.
const int FIRST_LOOK_MS = 5000;
const int LONGEST_LOOK_GAP_MS = 40000;

// The lines written again by one entry or look, in their order, copied
// from each write as it is kept: the entry stored after them may let the
// oldest kept lines go to make room, those just written again among them.
// One entry writes each kept line again once, but where the file is cut
// back under its lock once more; one write more is room for that.
const int AGAIN_LINES_CAPACITY = OWN_LINES_KEPT + MENDING_CAPACITY;
const int AGAIN_BYTES_CAPACITY = OWN_BYTES_KEPT + MENDING_CAPACITY * TEXT_CAPACITY;
struct WrittenAgain {
    int count;
    int starts[AGAIN_LINES_CAPACITY + 1];  // the i-th entry ends where the next starts
    char bytes[AGAIN_BYTES_CAPACITY];
};

// All the day file keeps between entries. Zeroed, as static storage is, it
// is a station that has stored nothing yet.
struct DayFile {
    Text NAZEV;             // today's file name, built for each entry
    FileIdentity identity;  // of the file open now
    OwnLines own;
    Append append;  // being written under the lock now
    UnsureWrite unsure;
    // A name this station made goes on being flushed into its folder until
    // that once succeeds: a failed entry whose bytes could not be taken
    // back leaves the file non-empty, and the next entry would not know it
    // is new.
    bool name_unflushed;
    // Input with nobody at the screen waits longer for a held file.
    bool unwatched;
    bool neighbours_seen;
    unsigned held_last_ms;  // when the file was last found held
    bool had_turn;
    unsigned turn_ms;  // when the station last got the file
    char scratch[APPEND_CAPACITY + 1];
    WrittenAgain again;  // by the latest entry or look
    // The latest write took longer than a lock is trusted: its lines are
    // marked late once kept.
    bool write_outlived_lock;
};

// What became of the entry of a report.
enum EntryOutcome {
    NO_ENTRY,  // a look, or an end with nothing left in doubt
    ENTRY_STORED,
    FILE_NOT_OPENED,
    ENTRY_NOT_WRITTEN,
    // Its write failed and could not be taken back: it may stand, and is
    // looked for under the next lock. At the end of input: it never was.
    // A look's write of the lines alone is unsure too.
    ENTRY_UNSURE,
};

// What the screen is told of one entry, look or end of input.
struct DayFileReport {
    EntryOutcome outcome;
    Text entry;
    // The file in work: today's for an entry, the one looked at or settled.
    // The lines written again went there.
    Text file;
    // How many kept lines were written again at its end, in their order:
    // WrittenAgainEntry names each.
    int written_again;
    // Why the entry failed or is unsure, where a call failed.
    FailureCause cause;
    // An unsure write found standing after all, in its own file.
    bool stored_late;
    Text stored_late_entry;
    Text stored_late_file;
    // A write stood, but other stations' lines went on past it: it may
    // have gone over theirs, which this station cannot name.
    bool went_over;
    long long went_over_offset;
    int went_over_count;
    WriteCheck went_over_check;
    // An unsure write of which a part stands as a line of its own, other
    // stations' lines after it: at that byte of that file.
    bool torn_left;
    Text torn_file;
    long long torn_offset;
};

// Today's file name, into day.NAZEV.
void BuildFileName(DayFile& day);

// Appends the entry to today's file. The file is closed again before the
// report is shown, so that no station waits on our screen or our alert.
DayFileReport StoreEntry(DayFile& day, const Text& entry);

// NextLookMs when nothing is looked after any more.
const int NO_LOOK_DUE = -1;
// How long a quiet station waits before it looks at its lines again.
int NextLookMs(const DayFile& day);
// Looks whether the kept lines still stand where they went and writes again
// those that do not; settles an unsure write.
DayFileReport LookAgain(DayFile& day);

// The `i`-th line the latest entry or look wrote again.
void WrittenAgainEntry(const DayFile& day, int i, Text& entry);

// At the end of input: an unsure write is settled before the program
// ends, so that a rescan after a restart does not store its entry twice;
// where it cannot be, the report says it is left unsure.
DayFileReport EndDayFile(DayFile& day);

#endif
