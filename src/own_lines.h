// The lines this station confirmed, kept for as long as another station's
// client may still send a write over them. A station that loses its lock in
// a network fault (a cut link, a server restarted) has its write sent again
// by its client once it reconnects, at the end it found back then: over the
// lines others stored meanwhile, or cut back again when that write fails.
// Nothing stops such a write, so each station looks whether its own lines
// still stand where they went, and writes again at the end each one that
// does not.
#ifndef SCANLOG_OWN_LINES_H
#define SCANLOG_OWN_LINES_H

#include "day_file_io.h"
#include "text.h"

// A cifs `hard` mount, and a soft one with a long echo_interval, sends its
// write again whenever its link comes back, after any wait, so no bound
// covers every client: half an hour is twice the longest stall a station
// is asked to outlive (a 15-minute hard-mount stall; the longest resend
// measured on a soft mount came 106 s after its server was back). The
// bounds hold half an hour of a station storing a code every 14 ms; a
// faster one keeps fewer minutes, and the writer of a late write says
// itself what it went over (checked_append.h). A look at all of them is
// one read (LOOK_READ_BYTES), so older lines cost bytes, not requests.
const unsigned OWN_LINES_KEPT_MS = 30 * 60 * 1000;
const int OWN_LINES_KEPT = 131072;
const int OWN_BYTES_KEPT = 4 << 20;
// Each kept line is kept with its line end, as it went into the file, so
// that a run of them that followed each other there is compared at once.
const int OWN_BYTES_STORED = OWN_BYTES_KEPT + 2 * OWN_LINES_KEPT;
// What one entry reads: the newest lines, at most this many in at most
// this span of the file; every kept line is read again at the first entry
// or look this long after the last time all were.
const int NEWEST_LINES_LOOKED_AT = 256;
const int NEWEST_SPAN_BYTES = 65536;
const unsigned ALL_LINES_LOOK_MS = 5000;
// One read takes as much as all kept lines can span when nobody wrote
// between them, so that a quiet look is one request on a share.
const int LOOK_READ_BYTES = 4 << 20;
// How far a line deleted or inserted by hand may have moved the kept
// lines after it, and still be followed.
const int SHIFT_REACH_BYTES = 65536;
// Lines written again by one write; any more wait for the next one.
const int MENDING_CAPACITY = 256;

struct OwnLine {
    long long offset;
    unsigned confirmed_at;
    int at;      // its entry's first byte in OwnLines::bytes, its CR LF after it
    int length;  // of the entry
    // It begins a write that outlived its lock (MarkLateWrite).
    bool starts_late_write;
};

// The bytes of the file a look has read: `count` of them from `start`.
struct FileSpan {
    long long start;
    int count;
    char bytes[LOOK_READ_BYTES];
};

// Invariants: lines[first], lines[first + 1], ... (a ring of `count`) rise
// in offset and confirmation time and lie in one file, `file` with
// `identity`; each one's entry and line end lie in one piece in `bytes`,
// in the same order, from the oldest line's `at` to `bytes_head`, where
// one that would not fit before the end starts again at the start.
struct OwnLines {
    OwnLine lines[OWN_LINES_KEPT];
    int first;
    int count;
    char bytes[OWN_BYTES_STORED];
    int bytes_head;
    int entry_bytes;  // of the kept lines' entries, at most OWN_BYTES_KEPT
    Text file;
    FileIdentity identity;
    unsigned all_looked_at;
    bool late_writes_marked;  // since the last look at all of them
    FileSpan span;
};

struct MendedLine {
    long long offset;  // where it stood before
    Text entry;
};

// Kept lines that no longer stand where they went, oldest first, copied
// out of the ring so that a write of them can be settled later whatever
// the ring holds by then.
struct Mending {
    MendedLine lines[MENDING_CAPACITY];
    int count;
    bool more;  // further ones wait for the next write
    // The lines are the newest kept ones, cut off past a shorter file's
    // end, in their order: written again, they keep their places in the
    // ring.
    bool cut_off;
};

enum LookResult { LOOKED, FILE_UNREAD, LINES_LET_GO };

// Past the end of any file: a look without the lock does not ask for the
// size, since lines cut off are written again only under the lock; a read
// that ends early then only ends the file.
const long long SIZE_NOT_ASKED = (long long)1 << 62;

void ForgetOwnLines(OwnLines& own);
// Kept lines are all of one file: those of another go.
void ClaimOwnLines(OwnLines& own, const Text& file, const FileIdentity& identity, unsigned now);
// A line that went to `offset` of `file` now.
void KeepOwnLine(OwnLines& own, const Text& file, const FileIdentity& identity, const Text& entry,
                 long long offset, unsigned now);
// The kept line at `offset` begins a write that outlived its lock, or that
// was found standing only under a later lock: it went where the file ended
// when the write was made. A hand edit made while the write was on its way
// moved the lines before it, but not it, so until the next look at all
// kept lines it may stand where it went while those before it moved.
void MarkLateWrite(OwnLines& own, long long offset);
// The newest kept line's confirmation; `now` with none.
unsigned NewestConfirmation(const OwnLines& own, unsigned now);
bool OwnLinesIn(const OwnLines& own, const Text& file, const FileIdentity& identity);
// Where the newest kept line ends; 0 with none.
long long OwnLinesEnd(const OwnLines& own);
// True when the next look must read every kept line, and they span more
// than the newest read takes.
bool WideLookDue(const OwnLines& own, unsigned now);

// In the open day file of `size` bytes: which kept lines were written over
// or cut off, into `mending`. The newest only, or every one when `all` or
// when the last look at all of them is ALL_LINES_LOOK_MS old; lines seen
// standing at least OWN_LINES_KEPT_MS after their confirmation are let go.
// Lines found a fixed number of bytes earlier or later, as a line deleted
// or inserted by hand before them leaves them, are followed there (past
// the end of a shorter file only when all after them moved alike); a line
// found nowhere between two that moved by different amounts was taken out
// with the edit, and is let go. Only a line found nowhere between lines
// that moved alike, or after the last one found, was written over.
// A file that is another one, or shorter than the lines while one before
// its end does not stand or it ends inside a line, was edited by hand:
// LINES_LET_GO. A shorter file that ends at a line end, with every line
// before its end standing, was cut back by a station taking back a write
// it had sent over them: the lines past the end are written again. *last_byte is the file's last
// byte when a read reached it, -1 otherwise.
LookResult LookAtOwnLines(OwnLines& own, const Text& file, const FileIdentity& identity,
                          long long size, bool all, unsigned now, Mending& mending, int* last_byte);

// After a write that put `mending`'s lines at the end from `offset` on:
// they are kept there, with a fresh time. Lines cut off that the write did
// not take are kept past its end, where the next look finds them cut off
// again. The first of them goes to `offset`; returns where the next line
// goes.
long long MoveMendedLines(OwnLines& own, const Mending& mending, long long offset, unsigned now);
// The entry of the `i`-th kept line, oldest first.
void KeptEntry(const OwnLines& own, int i, Text& entry);
// Where the `i`-th kept line went, and when it was confirmed there.
long long KeptLineOffset(const OwnLines& own, int i);
unsigned KeptLineConfirmation(const OwnLines& own, int i);
// Which kept line went to `offset`, or -1.
int KeptLineAt(const OwnLines& own, long long offset);
int KeptLineCount(const OwnLines& own);
// The file every kept line lies in.
const Text& KeptLinesFile(const OwnLines& own);

#endif
