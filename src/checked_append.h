// One write into the day file that counts only once it is on the disk and
// reads back as written, and what is done when it is not.
#ifndef SCANLOG_CHECKED_APPEND_H
#define SCANLOG_CHECKED_APPEND_H

#include "day_file_io.h"
#include "own_lines.h"
#include "text.h"

const int APPEND_CAPACITY = 2 + (MENDING_CAPACITY + 1) * (TEXT_CAPACITY + 2);

// What goes into the file at once under one lock, at its end: the line end
// the file lacks, the own lines written again, then the entry (when there
// is one: a look writes none).
struct Append {
    long long offset;
    char bytes[APPEND_CAPACITY];
    int count;
    int line_end_count;
    Mending mending;
    bool has_entry;
    Text entry;
};

// An append whose bytes could not be taken back after a failure, as when
// the server went away before it answered: it may stand in the file all the
// same. A copy of all it needs, whatever the own lines hold by the time it
// is settled.
struct UnsureWrite {
    bool pending;
    Text file;
    FileIdentity identity;
    Append append;
};

enum WriteResult { WRITTEN, NOT_WRITTEN, MAYBE_WRITTEN };

// A lock keeps others out for the moment of one write. A write that took
// longer may have outlived it: a client whose link came back after a long
// wait takes the lock again and sends the write to the place it had, over
// the lines others stored meanwhile. Under load a write, its flush and its
// read-back take well under a second.
const unsigned LOCK_TRUSTED_MS = 2000;

// A write that stands, and what followed it when it was checked: bytes
// past its end, another station's lines that it may have gone over, and
// which this station cannot name.
struct WriteCheck {
    unsigned took_ms;
    long long bytes_after;
};
enum SettleResult { FOUND_STORED, FOUND_GONE, FOUND_TORN, NOT_SETTLED };

// Into the open, locked day file. WRITTEN only when on the disk (its
// folder too when `flush_folder`) and read back as written. After any
// other failure, whatever failed, the bytes past the offset that are ours,
// or a hole of zeros where a write that claimed more than it stored
// skipped, are taken back: NOT_WRITTEN. MAYBE_WRITTEN when they may still
// stand. `scratch` holds a read-back. A write that stands and took
// LOCK_TRUSTED_MS or longer is checked for what follows it: the size is
// asked of the server afresh.
WriteResult WriteAppend(const Append& append, bool flush_folder, char scratch[APPEND_CAPACITY + 1],
                        WriteCheck* check);

// Under the next lock of any entry or look, before anything else is read
// or written, in the open day file of `size` bytes: FOUND_STORED when the
// whole write stands where it went and is on the disk now, FOUND_GONE when
// nothing of it is left on the disk either (the rest of it is taken back
// here), FOUND_TORN when a part of it stands as a line, other lines after
// it, so that it cannot be taken back, NOT_SETTLED when the file could not
// be read or flushed. Only a whole write found standing is stored.
SettleResult SettleUnsureWrite(const UnsureWrite& unsure, const Text& file,
                               const FileIdentity& identity, long long size, bool flush_folder,
                               char scratch[APPEND_CAPACITY + 1]);

#endif
