#include "day_file.h"

#include <string.h>

#include "clock_fields.h"

void BuildFileName(DayFile& day) {
    Text& name = day.NAZEV;
    ReadDate();
    TwoDigitField(DD);
    ClearText(name);
    AppendText(name, PRAC);
    AppendText(name, "-");
    TwoDigitField(MM);
    AppendText(name, PRAC);
    AppendText(name, "-");
    DecimalField(RR);
    AppendText(name, PRAC);
    AppendText(name, ".txt");
}

// "Not found" and "already exists" alternate only while another copy
// creates the file; a name that keeps alternating, as a link to nowhere
// does on Windows, is never going to open.
const int OPEN_ATTEMPTS = 3;

// Tells a new file from an existing one, which decides the folder's flush;
// a file made here stays new across the tries of the busy wait.
static OpenResult OpenOrCreate(const Text& name, bool may_create, int place, bool* created) {
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        bool made = false;
        OpenResult result = OpenDayFile(name, OPEN_EXISTING_FILE, place, &made);
        if (result == NOT_FOUND && may_create)
            result = OpenDayFile(name, CREATE_NEW_FILE, place, &made);
        *created = *created || made;
        // Another copy created it between our two calls: open theirs.
        if (result != ALREADY_EXISTS) return result;
    }
    return CANNOT_OPEN;
}

// One open that does not wait: a file found held is not kept open.
static OpenResult OpenOnce(const Text& name, bool may_create, bool* created) {
    OpenResult result = OpenOrCreate(name, may_create, FIRST_IN_LINE, created);
    if (result == HELD_BY_ANOTHER_WRITER) CloseDayFile();
    return result;
}

static int BusyWaitMs(const DayFile& day) {
    return day.unwatched ? PIPED_BUSY_WAIT_MS : BUSY_WAIT_MS;
}

// The sleeps make the wait, so a slow share does not cut it down to a few
// tries; the count ends it where the clock stands still, and the time with
// the tries where every try takes long.
static bool WaitOver(const DayFile& day, int retry, unsigned slept, unsigned started) {
    unsigned wait_ms = (unsigned)BusyWaitMs(day);
    if (retry >= (int)wait_ms / BUSY_RETRY_MS || slept >= wait_ms) return true;
    return MillisecondsNow() - started >= wait_ms * WAIT_WITH_TRIES_FACTOR;
}

// Someone at the screen waits a quarter of a second, piped codes 5 s: a
// typed code goes before every piped one, and among them the station whose
// last turn lies further back, so that one whose next code comes sooner
// never takes more turns than its neighbours.
static int PlaceInLine(const DayFile& day, unsigned now) {
    unsigned since = day.had_turn ? (now - day.turn_ms) / WAIT_STEP_MS : WAIT_PLACES;
    int place = since < (unsigned)WAIT_PLACES / 2 ? (int)since : WAIT_PLACES / 2 - 1;
    return day.unwatched ? place : place + WAIT_PLACES / 2;
}

// A held file stays open through the wait, so that the station keeps its
// place in line; the name is opened anew only where it went elsewhere.
static OpenResult OpenWithRetry(DayFile& day, const Text& name, bool may_create, bool* created) {
    unsigned started = MillisecondsNow();
    bool behind_waiters = day.neighbours_seen && started - day.held_last_ms < NEIGHBOURS_SEEN_MS;
    OpenResult result = OpenOrCreate(
        name, may_create, behind_waiters ? PlaceInLine(day, started) : FIRST_IN_LINE, created);
    if (result == HELD_BY_ANOTHER_WRITER) {
        day.neighbours_seen = true;
        day.held_last_ms = started;
    }
    unsigned slept = 0;
    unsigned last_try_ms = MillisecondsNow() - started;
    for (int retry = 0; result == HELD_BY_ANOTHER_WRITER; retry++) {
        if (WaitOver(day, retry, slept, started)) break;
        unsigned before = MillisecondsNow();
        SleepMilliseconds(BUSY_RETRY_MS);
        unsigned woke = MillisecondsNow();
        slept += woke - before;
        // The place this try stands in when it reaches the server: a slow
        // share's tries would otherwise stand behind a nearer station's.
        // Past half its wait a station stands behind nobody, so that the
        // place of a station whose machine died cannot keep the file from
        // everyone until the server lets it go.
        int place = slept * 2 >= (unsigned)BusyWaitMs(day) ? FIRST_IN_LINE
                                                           : PlaceInLine(day, woke + last_try_ms);
        result = LockAfterWait(name, place);
        // Opened anew, the last place asks nobody and locks the bytes alone.
        if (result == NOT_FOUND)
            result = OpenOrCreate(name, may_create, place < WAIT_PLACES ? place : WAIT_PLACES - 1,
                                  created);
        last_try_ms = MillisecondsNow() - woke;
    }
    if (result != OPENED) CloseDayFile();
    if (result == OPENED) {
        day.had_turn = true;
        day.turn_ms = MillisecondsNow();
    }
    return result;
}

static void AddLine(Append& append, const Text& entry) {
    memcpy(append.bytes + append.count, entry.bytes, (size_t)entry.length);
    append.count += entry.length;
    append.bytes[append.count++] = '\r';
    append.bytes[append.count++] = '\n';
}

// A power cut on FAT can leave an entry's new size on the disk without its
// bytes, which read back as zeros after the last line end. The entry was
// never confirmed, no line holds a run of zeros for its end, and none of
// our writes is longer than an Append: the next entry goes in their place.
// Zeros in the place of our kept lines are another station's write, and
// stay with the lines written again after them.
static bool DropZeroTail(DayFile& day, long long* size) {
    long long from = *size > APPEND_CAPACITY ? *size - APPEND_CAPACITY : 0;
    int count = (int)(*size - from);
    if (ReadDayFile(from, day.scratch, count) != count) return false;
    int kept = count;
    while (kept > 0 && day.scratch[kept - 1] == '\0') kept--;
    bool after_line_end = kept > 0 ? day.scratch[kept - 1] == '\n' : from == 0;
    if (!after_line_end || from + kept < OwnLinesEnd(day.own)) return true;
    if (!CutDayFile(from + kept)) return false;
    *size = from + kept;
    return true;
}

// A last byte that no read reached, or that none could.
const int NO_LAST_BYTE = -1;

// The file's last byte, 0 in an empty file.
static int LastByte(long long size, int already_read) {
    if (size == 0 || already_read != NO_LAST_BYTE) return size == 0 ? 0 : already_read;
    char last;
    return ReadDayFile(size - 1, &last, 1) == 1 ? (unsigned char)last : NO_LAST_BYTE;
}

// Under the lock of the unsure write's own file.
static bool SettleUnsure(DayFile& day, long long size, unsigned now, DayFileReport& report) {
    UnsureWrite& unsure = day.unsure;
    SettleResult settled = SettleUnsureWrite(unsure, unsure.file, day.identity, size,
                                             day.name_unflushed, day.scratch);
    if (settled == NOT_SETTLED) return false;
    unsure.pending = false;
    if (settled == FOUND_TORN) {
        report.torn_left = true;
        report.torn_file = unsure.file;
        report.torn_offset = unsure.append.offset;
    }
    if (settled != FOUND_STORED) return true;
    day.name_unflushed = false;
    const Append& append = unsure.append;
    ClaimOwnLines(day.own, unsure.file, unsure.identity, now);
    long long first = append.offset + append.line_end_count;
    long long next = MoveMendedLines(day.own, append.mending, first, now);
    if (append.has_entry)
        KeepOwnLine(day.own, unsure.file, unsure.identity, append.entry, next, now);
    // Its lock was lost before it was answered: it may have landed any time
    // since, where the file ended then.
    MarkLateWrite(day.own, first);
    if (!append.has_entry) return true;
    report.stored_late = true;
    report.stored_late_entry = append.entry;
    report.stored_late_file = unsure.file;
    return true;
}

// Under the lock of `name`: where the file ends, the line end it lacks,
// and the own lines to write again, into day.append. False when the file
// cannot be read, or its zeros cannot be cut.
static bool PrepareAppend(DayFile& day, const Text& name, bool look_at_all, unsigned now,
                          DayFileReport& report) {
    Append& append = day.append;
    append.count = 0;
    append.line_end_count = 0;
    append.mending.count = 0;
    append.has_entry = false;
    long long size;
    if (!DayFileSize(&size) || !DayFileIdentity(&day.identity)) return false;
    // Settling may take back what is left of the unsure write. One in
    // another day's file is settled there.
    bool unsure_here = day.unsure.pending && SameText(day.unsure.file, name);
    if (unsure_here && (!SettleUnsure(day, size, now, report) || !DayFileSize(&size))) return false;
    int last_read;
    if (LookAtOwnLines(day.own, name, day.identity, size, look_at_all, now, append.mending,
                       &last_read) == FILE_UNREAD)
        return false;
    int last = LastByte(size, last_read);
    if (last == 0 && size > 0) {
        if (!DropZeroTail(day, &size)) return false;
        last = LastByte(size, NO_LAST_BYTE);
    }
    if (last == NO_LAST_BYTE) return false;
    append.offset = size;
    // Each entry starts on a line of its own; a CR there already is the
    // start of a line end.
    if (size > 0 && last == '\r') append.bytes[append.count++] = '\n';
    if (size > 0 && last != '\r' && last != '\n') {
        append.bytes[append.count++] = '\r';
        append.bytes[append.count++] = '\n';
    }
    append.line_end_count = append.count;
    for (int m = 0; m < append.mending.count; m++) AddLine(append, append.mending.lines[m].entry);
    return true;
}

static WriteResult WritePrepared(DayFile& day, const Text& name, bool created,
                                 DayFileReport& report) {
    day.name_unflushed = day.name_unflushed || created;
    // An empty file may have been made by another copy that failed before
    // its folder was flushed; flushing the folder again costs little.
    bool flush_folder = day.name_unflushed || day.append.offset == 0;
    WriteCheck check;
    WriteResult result = WriteAppend(day.append, flush_folder, day.scratch, &check);
    day.write_outlived_lock = result == WRITTEN && check.took_ms >= LOCK_TRUSTED_MS;
    if (result == WRITTEN) day.name_unflushed = false;
    if (result == WRITTEN && check.bytes_after > 0) {
        report.went_over = true;
        report.went_over_offset = day.append.offset;
        report.went_over_count = day.append.count;
        report.went_over_check = check;
    }
    if (result == MAYBE_WRITTEN) {
        day.unsure.pending = true;
        day.unsure.file = name;
        day.unsure.identity = day.identity;
        day.unsure.append = day.append;
    }
    return result;
}

static void ForgetWrittenAgain(WrittenAgain& again) {
    again.count = 0;
    again.starts[0] = 0;
}

static int MendingBytes(const Mending& mending) {
    int bytes = 0;
    for (int m = 0; m < mending.count; m++) bytes += mending.lines[m].entry.length;
    return bytes;
}

// Room for the write of `mending` and for one whole write after it.
static bool RoomToWriteAgain(const WrittenAgain& again, const Mending& mending) {
    return again.count + mending.count + MENDING_CAPACITY <= AGAIN_LINES_CAPACITY &&
           again.starts[again.count] + MendingBytes(mending) + MENDING_CAPACITY * TEXT_CAPACITY <=
               AGAIN_BYTES_CAPACITY;
}

static void RecordWrittenAgain(WrittenAgain& again, const Mending& mending) {
    for (int m = 0; m < mending.count; m++) {
        const Text& entry = mending.lines[m].entry;
        int at = again.starts[again.count];
        memcpy(again.bytes + at, entry.bytes, (size_t)entry.length);
        again.starts[++again.count] = at + entry.length;
    }
}

// After a write of day.append: its lines written again are kept where they
// went, and told from the copies the write was made of. Returns where the
// written ones end.
static long long KeepWrittenAgain(DayFile& day, unsigned now, DayFileReport& report) {
    const Append& append = day.append;
    long long offset = append.offset + append.line_end_count;
    RecordWrittenAgain(day.again, append.mending);
    report.written_again = day.again.count;
    return MoveMendedLines(day.own, append.mending, offset, now);
}

// Once all lines of day.append's write are kept.
static void MarkIfLate(DayFile& day) {
    if (day.write_outlived_lock)
        MarkLateWrite(day.own, day.append.offset + day.append.line_end_count);
}

// Lines cut off past a shorter file's end can be more than one write takes:
// writes of them alone come first, in their order, under the same lock.
// A file cut back again and again under the lock stops them where the
// screen could not tell them all: the entry fails, the rest wait.
static bool WriteCutOffLines(DayFile& day, const Text& name, bool created, unsigned now,
                             DayFileReport& report) {
    while (day.append.mending.cut_off && day.append.mending.more) {
        if (!RoomToWriteAgain(day.again, day.append.mending)) return false;
        if (WritePrepared(day, name, created, report) != WRITTEN) return false;
        KeepWrittenAgain(day, now, report);
        MarkIfLate(day);
        if (!PrepareAppend(day, name, true, now, report)) return false;
    }
    return true;
}

// In the unsure write's own file, which after midnight is not today's.
static void SettleInItsOwnFile(DayFile& day, DayFileReport& report) {
    bool created = false;
    OpenResult opened = OpenWithRetry(day, day.unsure.file, false, &created);
    // Moved away: nothing of it is left there.
    if (opened == NOT_FOUND) day.unsure.pending = false;
    if (opened != OPENED) return;
    long long size;
    if (DayFileSize(&size) && DayFileIdentity(&day.identity))
        SettleUnsure(day, size, MillisecondsNow(), report);
    CloseDayFile();
}

// A look that finds every line standing needs no lock: only what must be
// written again is read once more under it.
static bool AllStandWithoutLock(DayFile& day, const Text& name, unsigned now) {
    OpenResult opened = OpenDayFileToLook(name);
    // Moved away: nothing of ours is left there to look at.
    if (opened == NOT_FOUND) ForgetOwnLines(day.own);
    if (opened != OPENED) return true;
    int last_read;
    Mending& mending = day.append.mending;
    LookResult looked = DayFileIdentity(&day.identity)
                            ? LookAtOwnLines(day.own, name, day.identity, SIZE_NOT_ASKED, true, now,
                                             mending, &last_read)
                            : FILE_UNREAD;
    CloseDayFile();
    return looked == LINES_LET_GO || (looked == LOOKED && mending.count == 0);
}

// At full speed the kept lines span megabytes: every 5 s they are read
// before the lock is taken, so that the other stations do not wait for it,
// and only when one no longer stands are they all read again under it.
// True when they must be.
static bool MustReadAllUnderLock(DayFile& day, const Text& name, unsigned now) {
    if (!WideLookDue(day.own, now) || !SameText(KeptLinesFile(day.own), name)) return false;
    return !AllStandWithoutLock(day, name, now);
}

static EntryOutcome OutcomeOf(WriteResult written) {
    if (written == WRITTEN) return ENTRY_STORED;
    return written == MAYBE_WRITTEN ? ENTRY_UNSURE : ENTRY_NOT_WRITTEN;
}

DayFileReport StoreEntry(DayFile& day, const Text& entry) {
    BuildFileName(day);
    ForgetWrittenAgain(day.again);
    const Text& today = day.NAZEV;
    DayFileReport report = {};
    report.entry = entry;
    report.file = today;
    if (day.unsure.pending && !SameText(day.unsure.file, today)) SettleInItsOwnFile(day, report);
    unsigned now = MillisecondsNow();
    bool look_at_all = MustReadAllUnderLock(day, today, now);
    bool created = false;
    ForgetFailure();
    if (OpenWithRetry(day, today, true, &created) != OPENED) {
        report.outcome = FILE_NOT_OPENED;
        report.cause = LatestFailure();
        return report;
    }
    bool ready = PrepareAppend(day, today, look_at_all, now, report) &&
                 WriteCutOffLines(day, today, created, now, report);
    Append& append = day.append;
    // The rescan of an entry that stands in the file after all is that
    // entry: it is confirmed, not written twice.
    bool rescan = ready && report.stored_late && SameText(entry, report.stored_late_entry) &&
                  SameText(report.stored_late_file, today);
    if (rescan) report.stored_late = false;
    if (ready && !rescan) {
        AddLine(append, entry);
        append.has_entry = true;
        append.entry = entry;
    }
    WriteResult written = NOT_WRITTEN;
    if (ready && append.count > append.line_end_count)
        written = WritePrepared(day, today, created, report);
    CloseDayFile();
    long long next = written == WRITTEN ? KeepWrittenAgain(day, now, report) : 0;
    if (written == WRITTEN && !rescan) KeepOwnLine(day.own, today, day.identity, entry, next, now);
    if (written == WRITTEN) MarkIfLate(day);
    report.outcome = rescan ? ENTRY_STORED : OutcomeOf(written);
    if (report.outcome != ENTRY_STORED) report.cause = LatestFailure();
    return report;
}

int NextLookMs(const DayFile& day) {
    if (KeptLineCount(day.own) == 0 && !day.unsure.pending) return NO_LOOK_DUE;
    // A resend comes seconds after its fault, or after a long reconnect:
    // the gap grows with the age of the newest line, so that a station
    // left idle costs its server a few requests a minute.
    unsigned now = MillisecondsNow();
    unsigned age = now - NewestConfirmation(day.own, now);
    if (age < (unsigned)FIRST_LOOK_MS) return FIRST_LOOK_MS;
    return age < (unsigned)LONGEST_LOOK_GAP_MS ? (int)age : LONGEST_LOOK_GAP_MS;
}

// Under the lock of `name`, which is not made anew for a look.
static void LookUnderLock(DayFile& day, const Text& name, unsigned now, DayFileReport& report) {
    bool created = false;
    ForgetFailure();
    OpenResult opened = OpenOnce(name, false, &created);
    if (opened == NOT_FOUND) {
        ForgetOwnLines(day.own);
        day.unsure.pending = false;
    }
    if (opened != OPENED) return;
    bool looked = PrepareAppend(day, name, true, now, report) &&
                  WriteCutOffLines(day, name, false, now, report);
    WriteResult written = NOT_WRITTEN;
    if (looked && day.append.mending.count > 0) written = WritePrepared(day, name, false, report);
    CloseDayFile();
    if (written == WRITTEN) {
        KeepWrittenAgain(day, now, report);
        MarkIfLate(day);
    }
    if (written != MAYBE_WRITTEN) return;
    report.outcome = ENTRY_UNSURE;
    report.cause = LatestFailure();
}

DayFileReport LookAgain(DayFile& day) {
    DayFileReport report = {};
    ForgetWrittenAgain(day.again);
    if (KeptLineCount(day.own) == 0 && !day.unsure.pending) return report;
    if (day.unsure.pending && !SameText(day.unsure.file, KeptLinesFile(day.own))) {
        SettleInItsOwnFile(day, report);
        if (report.stored_late) return report;
    }
    // In the file they went to, which after midnight is not today's. A copy:
    // the look may claim the kept lines for the unsure write's file.
    report.file = day.unsure.pending ? day.unsure.file : KeptLinesFile(day.own);
    const Text name = report.file;
    unsigned now = MillisecondsNow();
    if (!day.unsure.pending && AllStandWithoutLock(day, name, now)) return report;
    LookUnderLock(day, name, now, report);
    return report;
}

void WrittenAgainEntry(const DayFile& day, int i, Text& entry) {
    const WrittenAgain& again = day.again;
    ClearText(entry);
    AppendBytes(entry, again.bytes + again.starts[i],
                (size_t)(again.starts[i + 1] - again.starts[i]));
}

DayFileReport EndDayFile(DayFile& day) {
    DayFileReport report = {};
    if (!day.unsure.pending) return report;
    report.file = day.unsure.file;
    ForgetFailure();
    SettleInItsOwnFile(day, report);
    const Append& append = day.unsure.append;
    if (day.unsure.pending && append.has_entry) {
        report.outcome = ENTRY_UNSURE;
        report.entry = append.entry;
        report.cause = LatestFailure();
    }
    return report;
}
