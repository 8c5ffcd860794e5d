#include "day_file.h"

#include <string.h>

#include "clock_fields.h"
#include "console_io.h"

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
static OpenResult OpenOrCreate(const Text& name, bool may_create, bool* created) {
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        bool made = false;
        OpenResult result = OpenDayFile(name, OPEN_EXISTING_FILE, &made);
        if (result == NOT_FOUND && may_create) result = OpenDayFile(name, CREATE_NEW_FILE, &made);
        *created = *created || made;
        // Another copy created it between our two calls: open theirs.
        if (result != ALREADY_EXISTS) return result;
    }
    return CANNOT_OPEN;
}

// The tries themselves are not counted against the wait, so a slow share
// does not cut it down to a few tries; the count still ends it where the
// clock stands still.
static OpenResult OpenWithRetry(const Text& name, bool may_create, bool* created) {
    OpenResult result = OpenOrCreate(name, may_create, created);
    unsigned slept = 0;
    for (int retry = 0; result == HELD_BY_ANOTHER_WRITER && retry < BUSY_RETRIES; retry++) {
        if (slept >= (unsigned)BUSY_WAIT_MS) break;
        unsigned before = MillisecondsNow();
        SleepMilliseconds(BUSY_RETRY_MS);
        slept += MillisecondsNow() - before;
        result = OpenOrCreate(name, may_create, created);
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

// The file's last byte, 0 in an empty file, or -1 when it cannot be read.
static int LastByte(long long size, int already_read) {
    if (size == 0 || already_read >= 0) return size == 0 ? 0 : already_read;
    char last;
    return ReadDayFile(size - 1, &last, 1) == 1 ? (unsigned char)last : -1;
}

// Under the lock of the unsure write's own file.
static bool SettleUnsure(DayFile& day, long long size, unsigned now) {
    UnsureWrite& unsure = day.unsure;
    SettleResult settled = SettleUnsureWrite(unsure, day.NAZEV, day.identity, size,
                                             day.name_unflushed, day.scratch);
    if (settled == NOT_SETTLED) return false;
    unsure.pending = false;
    if (settled == FOUND_GONE) return true;
    day.name_unflushed = false;
    const Append& append = unsure.append;
    ClaimOwnLines(day.own, unsure.file, unsure.identity, now);
    long long next = MoveMendedLines(day.own, append.mending, append.offset + append.line_end_count,
                                     now);
    if (!append.has_entry) return true;
    KeepOwnLine(day.own, unsure.file, unsure.identity, append.entry, next, now);
    day.stored_late = true;
    day.stored_late_entry = append.entry;
    day.stored_late_file = unsure.file;
    return true;
}

// Under the lock: where the file ends, the line end it lacks, and the own
// lines to write again, into day.append. False when the file cannot be
// read, or its zeros cannot be cut.
static bool PrepareAppend(DayFile& day, bool look_at_all, unsigned now) {
    Append& append = day.append;
    append.count = 0;
    append.line_end_count = 0;
    append.mending.count = 0;
    append.has_entry = false;
    long long size;
    if (!DayFileSize(&size) || !DayFileIdentity(&day.identity)) return false;
    // Settling may take back what is left of the unsure write. One in
    // another day's file is settled there.
    bool unsure_here = day.unsure.pending && SameText(day.unsure.file, day.NAZEV);
    if (unsure_here && (!SettleUnsure(day, size, now) || !DayFileSize(&size))) return false;
    int last_read;
    if (LookAtOwnLines(day.own, day.NAZEV, day.identity, size, look_at_all, now, append.mending,
                       &last_read) == FILE_UNREAD)
        return false;
    int last = LastByte(size, last_read);
    if (last == 0 && size > 0) {
        if (!DropZeroTail(day, &size)) return false;
        last = LastByte(size, -1);
    }
    if (last < 0) return false;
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

static WriteResult WritePrepared(DayFile& day, bool created) {
    day.name_unflushed = day.name_unflushed || created;
    // An empty file may have been made by another copy that failed before
    // its folder was flushed; flushing the folder again costs little.
    bool flush_folder = day.name_unflushed || day.append.offset == 0;
    WriteResult result = WriteAppend(day.append, flush_folder, day.scratch);
    if (result == WRITTEN) day.name_unflushed = false;
    if (result == MAYBE_WRITTEN) {
        day.unsure.pending = true;
        day.unsure.file = day.NAZEV;
        day.unsure.identity = day.identity;
        day.unsure.append = day.append;
    }
    return result;
}

static void ShowWhereItWent(const char* what, const Text& entry, const Text& name) {
    WriteText(what);
    WriteText(entry);
    WriteText(" do ");
    WriteLine(name);
}

// A line of its own for an entry other than the one just read, with the
// time it was said.
static void ShowStampedLine(const char* what, const Text& entry, const Text& name) {
    Text stamp;
    BuildTimeStamp(stamp);
    WriteText(stamp);
    ShowWhereItWent(what, entry, name);
}

static void ShowStoredLate(DayFile& day) {
    if (day.stored_late) ShowStampedLine(" zapsano ", day.stored_late_entry, day.stored_late_file);
    day.stored_late = false;
}

// Lines written again, one after another in the ring and in the file, from
// `offset` on: an offset, since the older lines may go between two writes.
struct WrittenAgain {
    long long offset;
    int count;
};

static void ShowWrittenAgain(const DayFile& day, const WrittenAgain& again) {
    int first = again.count > 0 ? KeptLineAt(day.own, again.offset) : 0;
    for (int i = first; i >= 0 && i < first + again.count && i < day.own.count; i++) {
        Text entry;
        KeptEntry(day.own, i, entry);
        ShowStampedLine(" znovu zapsano ", entry, day.own.file);
    }
}

static long long KeepWrittenAgain(DayFile& day, unsigned now, WrittenAgain* again) {
    const Append& append = day.append;
    long long offset = append.offset + append.line_end_count;
    if (again->count == 0) again->offset = offset;
    again->count += append.mending.count;
    return MoveMendedLines(day.own, append.mending, offset, now);
}

// Lines cut off past a shorter file's end can be more than one write takes:
// writes of them alone come first, in their order, under the same lock.
static bool WriteCutOffLines(DayFile& day, bool created, unsigned now, WrittenAgain* again) {
    while (day.append.mending.cut_off && day.append.mending.more) {
        if (WritePrepared(day, created) != WRITTEN) return false;
        KeepWrittenAgain(day, now, again);
        if (!PrepareAppend(day, true, now)) return false;
    }
    return true;
}

static void ReportFailure(const DayFile& day, const char* what) {
    WriteText("Soubor ");
    WriteText(day.NAZEV);
    WriteLine(what);
    Alert();
}

// In the unsure write's own file, which after midnight is not today's.
// False when it could not be settled.
static bool SettleInItsOwnFile(DayFile& day) {
    day.NAZEV = day.unsure.file;
    bool created = false;
    OpenResult opened = OpenWithRetry(day.NAZEV, false, &created);
    // Moved away: nothing of it is left there.
    if (opened == NOT_FOUND) day.unsure.pending = false;
    if (opened != OPENED) return opened == NOT_FOUND;
    long long size;
    bool settled = DayFileSize(&size) && DayFileIdentity(&day.identity) &&
                   SettleUnsure(day, size, MillisecondsNow());
    CloseDayFile();
    return settled;
}

// A look that finds every line standing needs no lock: only what must be
// written again is read once more under it.
static bool AllStandWithoutLock(DayFile& day, unsigned now) {
    OpenResult opened = OpenDayFileToLook(day.NAZEV);
    // Moved away: nothing of ours is left there to look at.
    if (opened == NOT_FOUND) ForgetOwnLines(day.own);
    if (opened != OPENED) return true;
    int last_read;
    Mending& mending = day.append.mending;
    LookResult looked = DayFileIdentity(&day.identity)
                            ? LookAtOwnLines(day.own, day.NAZEV, day.identity, (long long)1 << 62,
                                             true, now, mending, &last_read)
                            : FILE_UNREAD;
    CloseDayFile();
    return looked == LINES_LET_GO || (looked == LOOKED && mending.count == 0);
}

// At full speed the kept lines span megabytes: every 5 s they are read
// before the lock is taken, so that the other stations do not wait for it,
// and only when one no longer stands are they all read again under it.
static bool AllLinesLookedAtFirst(DayFile& day, unsigned now) {
    if (!WideLookDue(day.own, now) || !SameText(day.own.file, day.NAZEV)) return false;
    return !AllStandWithoutLock(day, now);
}

bool StoreEntry(DayFile& day, const Text& entry) {
    BuildFileName(day);
    if (day.unsure.pending && !SameText(day.unsure.file, day.NAZEV)) {
        Text today = day.NAZEV;
        SettleInItsOwnFile(day);
        day.NAZEV = today;
    }
    unsigned now = MillisecondsNow();
    WrittenAgain again = {0, 0};
    bool look_at_all = AllLinesLookedAtFirst(day, now);
    bool created = false;
    if (OpenWithRetry(day.NAZEV, true, &created) != OPENED) {
        ReportFailure(day, " nalze zalozit!");
        ShowStoredLate(day);
        return false;
    }
    bool ready = PrepareAppend(day, look_at_all, now) &&
                 WriteCutOffLines(day, created, now, &again);
    Append& append = day.append;
    // The rescan of an entry that stands in the file after all is that
    // entry: it is confirmed, not written twice.
    bool rescan = ready && day.stored_late && SameText(entry, day.stored_late_entry) &&
                  SameText(day.stored_late_file, day.NAZEV);
    if (rescan) day.stored_late = false;
    if (ready && !rescan) {
        AddLine(append, entry);
        append.has_entry = true;
        append.entry = entry;
    }
    WriteResult written = NOT_WRITTEN;
    if (ready && append.count > append.line_end_count) written = WritePrepared(day, created);
    // Closed before the screen lines, so another station never waits on us.
    CloseDayFile();
    long long next = written == WRITTEN ? KeepWrittenAgain(day, now, &again) : 0;
    bool stored = written == WRITTEN || rescan;
    if (stored) ShowWhereItWent("zapsano ", entry, day.NAZEV);
    else ReportFailure(day, " nelze zapsat!");
    ShowWrittenAgain(day, again);
    if (written == WRITTEN && !rescan)
        KeepOwnLine(day.own, day.NAZEV, day.identity, entry, next, now);
    ShowStoredLate(day);
    return stored;
}

int NextLookMs(const DayFile& day) {
    if (day.own.count == 0 && !day.unsure.pending) return -1;
    // A resend comes seconds after its fault, or after a long reconnect:
    // the gap grows with the age of the newest line, so that a station
    // left idle costs its server a few requests a minute.
    unsigned now = MillisecondsNow();
    unsigned age = now - NewestConfirmation(day.own, now);
    if (age < (unsigned)FIRST_LOOK_MS) return FIRST_LOOK_MS;
    return age < (unsigned)LONGEST_LOOK_GAP_MS ? (int)age : LONGEST_LOOK_GAP_MS;
}

bool LookAgain(DayFile& day) {
    if (day.own.count == 0 && !day.unsure.pending) return false;
    if (day.unsure.pending && !SameText(day.unsure.file, day.own.file)) {
        SettleInItsOwnFile(day);
        if (day.stored_late) {
            WriteLine("");
            ShowStoredLate(day);
            return true;
        }
    }
    // In the file they went to, which after midnight is not today's; a file
    // gone from its place is not made anew for this.
    day.NAZEV = day.unsure.pending ? day.unsure.file : day.own.file;
    unsigned now = MillisecondsNow();
    if (!day.unsure.pending && AllStandWithoutLock(day, now)) return false;
    bool created = false;
    OpenResult opened = OpenOrCreate(day.NAZEV, false, &created);
    if (opened == NOT_FOUND) {
        ForgetOwnLines(day.own);
        day.unsure.pending = false;
    }
    if (opened != OPENED) return false;
    WrittenAgain again = {0, 0};
    bool looked = PrepareAppend(day, true, now) && WriteCutOffLines(day, false, now, &again);
    WriteResult written = NOT_WRITTEN;
    if (looked && day.append.mending.count > 0) written = WritePrepared(day, false);
    CloseDayFile();
    if (written == WRITTEN) KeepWrittenAgain(day, now, &again);
    if (again.count == 0 && !day.stored_late) return false;
    // The prompt's row is left as it stands.
    WriteLine("");
    ShowWrittenAgain(day, again);
    ShowStoredLate(day);
    return true;
}

void EndDayFile(DayFile& day) {
    if (!day.unsure.pending) return;
    if (SettleInItsOwnFile(day)) ShowStoredLate(day);
    const Append& append = day.unsure.append;
    if (day.unsure.pending && append.has_entry)
        ShowStampedLine(" nejiste zapsano ", append.entry, day.unsure.file);
}
