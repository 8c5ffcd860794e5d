#include "day_file.h"

#include <string.h>

#include "clock_fields.h"
#include "console.h"
#include "day_file_io.h"

Text NAZEV;

// Another station may hold the file for the moment of one entry; waiting a
// quarter of a second costs nothing at scanning speed and saves the entry.
// The file is tried often: on a shared folder a waiting station gets it
// only in a gap between the other stations' entries, and with four stations
// 3 ms apart a try every 10 ms missed the gaps for the whole wait on 1.3 %
// of the codes, a try every 2 ms on 0.04 %. The quarter second is the time
// slept between tries, measured, since a short sleep lasts a whole clock
// tick (about 16 ms) on Windows; the tries themselves are not counted, so
// a slow share does not cut the wait down to a few tries. The count still
// ends the wait where the clock stands still, as under a fixed fake clock.
const int BUSY_WAIT_MS = 250;
const int BUSY_RETRY_MS = 2;
const int BUSY_RETRIES = BUSY_WAIT_MS / BUSY_RETRY_MS;

// A station that loses its lock in a network fault (a cut link, a server
// restarted) has its write sent again by its client once it reconnects, at
// the end it found back then: over the line another station stored
// meanwhile. Nothing stops that write, so each station keeps its own
// confirmed lines for a minute, looks whether they still stand where they
// went, and writes again at the end each one that does not. The longest
// such fault seen, from the write to its resending, took 12 s. A line is
// let go once a look at least a minute after its confirmation saw it, or
// when newer ones need its place: 256 lines are a minute of four codes a
// second.
const int OWN_LINES_KEPT = 256;
const unsigned OWN_LINES_KEPT_MS = 60000;
// Every kept line is looked at in one read of the file's tail, with the
// line end before the oldest.
const int OWN_SPAN_BYTES = 65536;

struct OwnLine {
    long long offset;
    unsigned confirmed_at;
    Text entry;
};

// A ring, oldest first from OWN_FIRST, so offsets and times rise; all in
// OWN_FILE.
static OwnLine OWN_LINES[OWN_LINES_KEPT];
static int OWN_FIRST;
static int OWN_COUNT;
static Text OWN_FILE;
static FileIdentity OWN_IDENTITY;
static char SPAN[OWN_SPAN_BYTES + 1];

// What goes into the file at once under one lock: the line end the file
// lacks, then the own lines written again, then the entry.
const int PENDING_CAPACITY = 2 + (OWN_LINES_KEPT + 1) * (TEXT_CAPACITY + 2);
static char PENDING[PENDING_CAPACITY];
// Bytes read back from the file, for one check at a time.
static char FOUND[PENDING_CAPACITY + 1];
static int PENDING_COUNT;
static int LINE_END_COUNT;
static int MENDING[OWN_LINES_KEPT];
static int MENDING_COUNT;
static FileIdentity IDENTITY;
// An entry whose write failed while its bytes could not be taken back, as
// when the server went away before it answered, may stand in the file all
// the same. Once the file can be read again it is looked for: standing, it
// counts as stored and the screen says so; else it is forgotten.
static bool UNSURE;
static bool UNSURE_HAS_ENTRY;
static Text UNSURE_ENTRY;
static Text UNSURE_FILE;
static FileIdentity UNSURE_IDENTITY;
static long long UNSURE_OFFSET;
static char UNSURE_BYTES[PENDING_CAPACITY];
static int UNSURE_COUNT;
static int UNSURE_LINE_END_COUNT;
static int UNSURE_MENDING[OWN_LINES_KEPT];
static int UNSURE_MENDING_COUNT;
// The unsure entry turned out stored; the screen has not said so yet.
static bool STORED_LATE;
// A name this station made goes on being flushed into its folder until that
// once succeeds: a failed entry whose bytes could not be taken back leaves
// the file non-empty, and the next entry would not know it is new.
static bool NAME_UNFLUSHED;

void BuildFileName() {
    ReadDate();
    TwoDigitField(DD);
    ClearText(NAZEV);
    AppendText(NAZEV, PRAC);
    AppendText(NAZEV, "-");
    TwoDigitField(MM);
    AppendText(NAZEV, PRAC);
    AppendText(NAZEV, "-");
    DecimalField(RR);
    AppendText(NAZEV, PRAC);
    AppendText(NAZEV, ".txt");
}

static OpenResult OpenWithRetry(bool* created) {
    OpenResult result = OpenDayFile(NAZEV, true, created);
    unsigned slept = 0;
    for (int retry = 0; result == HELD_BY_ANOTHER_WRITER && retry < BUSY_RETRIES; retry++) {
        if (slept >= (unsigned)BUSY_WAIT_MS) break;
        unsigned before = MillisecondsNow();
        SleepMilliseconds(BUSY_RETRY_MS);
        slept += MillisecondsNow() - before;
        result = OpenDayFile(NAZEV, true, created);
    }
    return result;
}

static int LineLength(const OwnLine& line) { return line.entry.length + 2; }

static bool ReadExactly(long long offset, char* bytes, int count) {
    return ReadDayFile(offset, bytes, count) == count;
}

static bool SameFile(const Text& name, const FileIdentity& identity) {
    return SameText(name, NAZEV) && identity.volume == IDENTITY.volume &&
           identity.index == IDENTITY.index;
}

static void AddPending(const Text& entry) {
    memcpy(PENDING + PENDING_COUNT, entry.bytes, (size_t)entry.length);
    PENDING_COUNT += entry.length;
    PENDING[PENDING_COUNT++] = '\r';
    PENDING[PENDING_COUNT++] = '\n';
}

static OwnLine& Own(int i) { return OWN_LINES[(OWN_FIRST + i) % OWN_LINES_KEPT]; }

static void DropOldestOwnLine() {
    OWN_FIRST = (OWN_FIRST + 1) % OWN_LINES_KEPT;
    OWN_COUNT--;
}

// A line stands where it went while it is still a line of its own there:
// a write over the line end before it joins it to the bytes before, and
// whoever reads the file finds no such code.
static bool StandsAt(const OwnLine& line, long long span_start) {
    const char* bytes = SPAN + (line.offset - span_start);
    const Text& entry = line.entry;
    return (line.offset == 0 || bytes[-1] == '\n') &&
           memcmp(bytes, entry.bytes, (size_t)entry.length) == 0 && bytes[entry.length] == '\r' &&
           bytes[entry.length + 1] == '\n';
}

// Reads the file's tail from the line end before our oldest kept line to
// the end of the newest.
// A file that is shorter than our lines, or is another file, or of another
// day, was edited, moved or replaced by someone: it is not ours to mend,
// and its lines are let go.
static bool ReadOwnSpan(long long size, long long* start, long long* end) {
    *start = *end = 0;
    if (OWN_COUNT == 0) return true;
    *end = Own(OWN_COUNT - 1).offset + LineLength(Own(OWN_COUNT - 1));
    if (!SameFile(OWN_FILE, OWN_IDENTITY) || size < *end) {
        OWN_COUNT = 0;
        *end = 0;
        return true;
    }
    while (*end - Own(0).offset > OWN_SPAN_BYTES) DropOldestOwnLine();
    *start = Own(0).offset > 0 ? Own(0).offset - 1 : 0;
    return ReadExactly(*start, SPAN, (int)(*end - *start));
}

// Puts every own line that no longer stands where it went into PENDING.
static void FindOverwrittenLines(long long span_start) {
    MENDING_COUNT = 0;
    for (int i = 0; i < OWN_COUNT; i++) {
        if (StandsAt(Own(i), span_start)) continue;
        MENDING[MENDING_COUNT++] = i;
        AddPending(Own(i).entry);
    }
}

// Only our own bytes are cut: where the file grew past them, or holds
// other bytes, the lock did not keep another station out and what stands
// there is theirs. What reads back is what is there, since a full share can
// keep fewer bytes than its client says the file has. False when the whole
// of PENDING may still stand in the file.
static bool TakeBack(long long end, int taken) {
    long long size;
    if (!DayFileSize(&size)) return taken == 0;
    if (size <= end) return true;
    int got = ReadDayFile(end, FOUND, PENDING_COUNT + 1);
    if (got < 0) return (size == end + taken && CutDayFile(end)) || taken == 0;
    bool ours = memcmp(FOUND, PENDING, (size_t)(got < PENDING_COUNT ? got : PENDING_COUNT)) == 0;
    if (!ours || got == 0) return true;
    return got <= PENDING_COUNT && CutDayFile(end);
}

static void RememberUnsureWrite(long long end, const Text* entry) {
    UNSURE = true;
    UNSURE_HAS_ENTRY = entry != nullptr;
    if (entry != nullptr) UNSURE_ENTRY = *entry;
    UNSURE_FILE = NAZEV;
    UNSURE_IDENTITY = IDENTITY;
    UNSURE_OFFSET = end;
    memcpy(UNSURE_BYTES, PENDING, (size_t)PENDING_COUNT);
    UNSURE_COUNT = PENDING_COUNT;
    UNSURE_LINE_END_COUNT = LINE_END_COUNT;
    memcpy(UNSURE_MENDING, MENDING, sizeof MENDING[0] * (size_t)MENDING_COUNT);
    UNSURE_MENDING_COUNT = MENDING_COUNT;
}

// The one rule for what an entry writes: it counts as stored only when it
// is on the disk and reads back as written; after any other failure the
// bytes are taken back, and only a proven mismatch leaves them.
static bool WritePending(long long end, bool created, const Text* entry) {
    int taken = 0;
    NAME_UNFLUSHED = NAME_UNFLUSHED || created;
    // An empty file may have been made by another copy that failed before
    // its folder was flushed; flushing the folder again costs little.
    if (WriteDayFile(end, PENDING, PENDING_COUNT, &taken) &&
        FlushToDisk(NAME_UNFLUSHED || end == 0)) {
        NAME_UNFLUSHED = false;
        int got = ReadDayFile(end, FOUND, PENDING_COUNT);
        if (got >= 0) return got == PENDING_COUNT && memcmp(FOUND, PENDING, (size_t)got) == 0;
    }
    if (!TakeBack(end, taken)) RememberUnsureWrite(end, entry);
    return false;
}

// After a look that wrote the MENDING lines again from `offset` on: those
// move there with a fresh minute, and lines seen in place after their
// minute are let go. Returns where the next line goes.
static long long KeepOwnLines(long long offset) {
    unsigned now = MillisecondsNow();
    if (MENDING_COUNT > 0) {
        static OwnLine moved[OWN_LINES_KEPT];
        int count = 0;
        int m = 0;
        for (int i = 0; i < OWN_COUNT; i++) {
            if (m < MENDING_COUNT && MENDING[m] == i)
                m++;
            else
                moved[count++] = Own(i);
        }
        for (m = 0; m < MENDING_COUNT; m++) {
            OwnLine& line = moved[count++];
            line = Own(MENDING[m]);
            line.offset = offset;
            line.confirmed_at = now;
            offset += LineLength(line);
        }
        memcpy(OWN_LINES, moved, sizeof moved[0] * (size_t)count);
        OWN_FIRST = 0;
    }
    // The oldest are first, the lines written again last.
    while (OWN_COUNT > MENDING_COUNT && now - Own(0).confirmed_at >= OWN_LINES_KEPT_MS)
        DropOldestOwnLine();
    return offset;
}

static void KeepOwnLine(const Text& entry, long long offset) {
    if (OWN_COUNT == OWN_LINES_KEPT) DropOldestOwnLine();
    OwnLine& line = Own(OWN_COUNT++);
    line.offset = offset;
    line.confirmed_at = MillisecondsNow();
    line.entry = entry;
    OWN_FILE = NAZEV;
    OWN_IDENTITY = IDENTITY;
}

// Under the lock, before anything else is read or written.
static bool SettleUnsureWrite(long long size) {
    if (!UNSURE) return true;
    bool here = SameFile(UNSURE_FILE, UNSURE_IDENTITY) && size >= UNSURE_OFFSET + UNSURE_COUNT;
    if (here) {
        int got = ReadDayFile(UNSURE_OFFSET, FOUND, UNSURE_COUNT);
        if (got < 0) return false;
        here = got == UNSURE_COUNT && memcmp(FOUND, UNSURE_BYTES, (size_t)got) == 0;
        // What stands there counts once it is on the disk.
        if (here && !FlushToDisk(NAME_UNFLUSHED)) return false;
    }
    UNSURE = false;
    if (!here) return true;
    NAME_UNFLUSHED = false;
    memcpy(MENDING, UNSURE_MENDING, sizeof MENDING[0] * (size_t)UNSURE_MENDING_COUNT);
    MENDING_COUNT = UNSURE_MENDING_COUNT;
    long long next = KeepOwnLines(UNSURE_OFFSET + UNSURE_LINE_END_COUNT);
    MENDING_COUNT = 0;
    if (UNSURE_HAS_ENTRY) KeepOwnLine(UNSURE_ENTRY, next);
    STORED_LATE = UNSURE_HAS_ENTRY;
    return true;
}

// The span of our lines and the file's last byte (0 in an empty file).
static bool ReadTail(long long end, long long* span_start, long long* span_end, char* last) {
    *last = 0;
    if (!ReadOwnSpan(end, span_start, span_end)) return false;
    if (end == 0) return true;
    // Where our line was the last, its end is already read.
    if (*span_end == end) {
        *last = SPAN[*span_end - *span_start - 1];
        return true;
    }
    return ReadExactly(end - 1, last, 1);
}

// A power cut on FAT can leave an entry's new size on the disk without its
// bytes, which read back as zeros after the last line end. The entry was
// never confirmed, no line holds a run of zeros for its end, and none of
// our writes is longer than PENDING: the next entry goes in their place.
// Zeros in the place of our kept lines are another station's write, and
// stay with the lines written again after them.
static bool DropZeroTail(long long* end, long long own_end) {
    long long from = *end > PENDING_CAPACITY ? *end - PENDING_CAPACITY : 0;
    int count = (int)(*end - from);
    if (!ReadExactly(from, FOUND, count)) return false;
    int kept = count;
    while (kept > 0 && FOUND[kept - 1] == '\0') kept--;
    bool after_line_end = kept > 0 ? FOUND[kept - 1] == '\n' : from == 0;
    if (!after_line_end || from + kept < own_end) return true;
    if (!CutDayFile(from + kept)) return false;
    *end = from + kept;
    return true;
}

// Under the lock: where the file ends, the line end it lacks, and the own
// lines to write again. False when the file cannot be read, or its zeros
// cannot be cut.
static bool PrepareAppend(long long* end) {
    PENDING_COUNT = 0;
    MENDING_COUNT = 0;
    long long span_start, span_end;
    char last;
    if (!DayFileSize(end) || !DayFileIdentity(&IDENTITY) || !SettleUnsureWrite(*end) ||
        !ReadTail(*end, &span_start, &span_end, &last))
        return false;
    if (*end > 0 && last == '\0' &&
        (!DropZeroTail(end, span_end) || !ReadTail(*end, &span_start, &span_end, &last)))
        return false;
    if (*end > 0) {
        // Each entry starts on a line of its own; a CR there already is
        // the start of a line end.
        if (last == '\r') PENDING[PENDING_COUNT++] = '\n';
        if (last != '\r' && last != '\n') {
            PENDING[PENDING_COUNT++] = '\r';
            PENDING[PENDING_COUNT++] = '\n';
        }
    }
    LINE_END_COUNT = PENDING_COUNT;
    FindOverwrittenLines(span_start);
    return true;
}

// A line of its own for an entry other than the one just read, with the
// time it was said.
static void ShowStampedLine(const char* what, const Text& entry) {
    Text stamp;
    BuildTimeStamp(stamp);
    WriteText(stamp);
    WriteText(what);
    WriteText(entry);
    WriteText(" do ");
    WriteLine(NAZEV);
}

static void ShowStoredLate() {
    if (STORED_LATE) ShowStampedLine(" zapsano ", UNSURE_ENTRY);
    STORED_LATE = false;
}

// The lines written again are the newest kept ones.
static void ShowWrittenAgain() {
    for (int i = OWN_COUNT - MENDING_COUNT; i < OWN_COUNT; i++)
        ShowStampedLine(" znovu zapsano ", Own(i).entry);
}

static void ReportFailure(const char* what) {
    WriteText("Soubor ");
    WriteText(NAZEV);
    WriteLine(what);
    Alert();
}

bool StoreEntry(const Text& entry) {
    BuildFileName();
    bool created = false;
    if (OpenWithRetry(&created) != OPENED) {
        ReportFailure(" nalze zalozit!");
        return false;
    }
    long long end = 0;
    bool ready = PrepareAppend(&end);
    // The rescan of an entry that stands in the file after all is that
    // entry: it is confirmed, not written twice.
    bool rescan = ready && STORED_LATE && SameText(entry, UNSURE_ENTRY);
    if (rescan) STORED_LATE = false;
    if (ready && !rescan) AddPending(entry);
    bool written = ready && (PENDING_COUNT == LINE_END_COUNT ||
                             WritePending(end, created, rescan ? nullptr : &entry));
    // Closed before the screen lines, so another station never waits on us.
    CloseDayFile();
    long long offset = written ? KeepOwnLines(end + LINE_END_COUNT) : 0;
    if (written || rescan) {
        WriteText("zapsano ");
        WriteText(entry);
        WriteText(" do ");
        WriteLine(NAZEV);
    } else {
        ReportFailure(" nelze zapsat!");
    }
    if (written) ShowWrittenAgain();
    if (written && !rescan) KeepOwnLine(entry, offset);
    ShowStoredLate();
    return written || rescan;
}

bool OwnLinesToLookAt() { return OWN_COUNT > 0 || UNSURE; }

bool LookAtOwnLines() {
    if (OWN_COUNT == 0 && !UNSURE) return false;
    // In the file they went to, which after midnight is not today's; a file
    // gone from its place is not made anew for this.
    NAZEV = UNSURE ? UNSURE_FILE : OWN_FILE;
    bool created = false;
    OpenResult opened = OpenDayFile(NAZEV, false, &created);
    // Moved away: nothing of ours is left there to look at.
    if (opened == NOT_FOUND) {
        OWN_COUNT = 0;
        UNSURE = false;
    }
    if (opened != OPENED) return false;
    long long end = 0;
    bool looked = PrepareAppend(&end);
    bool written = looked && MENDING_COUNT > 0 && WritePending(end, false, nullptr);
    CloseDayFile();
    if (!looked || (MENDING_COUNT > 0 && !written)) return false;
    KeepOwnLines(end + LINE_END_COUNT);
    if (MENDING_COUNT == 0 && !STORED_LATE) return false;
    // The prompt's row is left as it stands.
    WriteLine("");
    ShowWrittenAgain();
    ShowStoredLate();
    return true;
}
