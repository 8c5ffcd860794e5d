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
// let go once a look at least a minute after its confirmation saw it.
const int OWN_LINES_KEPT = 32;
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
static int PENDING_COUNT;
static int LINE_END_COUNT;
static int MENDING[OWN_LINES_KEPT];
static int MENDING_COUNT;
static FileIdentity IDENTITY;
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
    if (!SameText(OWN_FILE, NAZEV) || OWN_IDENTITY.volume != IDENTITY.volume ||
        OWN_IDENTITY.index != IDENTITY.index || size < *end) {
        OWN_COUNT = 0;
        *end = 0;
        return true;
    }
    while (*end - Own(0).offset > OWN_SPAN_BYTES) DropOldestOwnLine();
    *start = Own(0).offset > 0 ? Own(0).offset - 1 : 0;
    return ReadDayFile(*start, SPAN, (int)(*end - *start));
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

// Under the lock: where the file ends, the line end it lacks, and the own
// lines to write again. False when the file cannot be read.
static bool PrepareAppend(long long* end) {
    PENDING_COUNT = 0;
    MENDING_COUNT = 0;
    long long span_start, span_end;
    if (!DayFileSize(end) || !DayFileIdentity(&IDENTITY) ||
        !ReadOwnSpan(*end, &span_start, &span_end))
        return false;
    if (*end > 0) {
        // Where our line was the last, its end is already read.
        char last = span_end == *end ? SPAN[span_end - span_start - 1] : 0;
        if (span_end != *end && !ReadDayFile(*end - 1, &last, 1)) return false;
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

// Only our own bytes are cut: where the file grew past them, or holds
// other bytes, the lock did not keep another station out and what stands
// there is theirs. The bytes are compared, not only counted, since a full
// share can keep fewer bytes than its client said it wrote.
static void CutBack(long long end, int taken) {
    static char found[PENDING_CAPACITY];
    long long size;
    if (!DayFileSize(&size) || size <= end || size > end + PENDING_COUNT) return;
    int ours = (int)(size - end);
    bool proven = ReadDayFile(end, found, ours) ? memcmp(found, PENDING, (size_t)ours) == 0
                                                : ours == taken;
    if (proven) CutDayFile(end);
}

// The one rule for what an entry writes: it counts as stored only when it
// is on the disk and reads back as written; after any other failure the
// bytes are taken back, and only a proven mismatch leaves them.
static bool WritePending(long long end, bool created) {
    static char found[PENDING_CAPACITY];
    int taken = 0;
    NAME_UNFLUSHED = NAME_UNFLUSHED || created;
    // An empty file may have been made by another copy that failed before
    // its folder was flushed; flushing the folder again costs little.
    if (WriteDayFile(end, PENDING, PENDING_COUNT, &taken) &&
        FlushToDisk(NAME_UNFLUSHED || end == 0)) {
        NAME_UNFLUSHED = false;
        if (ReadDayFile(end, found, PENDING_COUNT))
            return memcmp(found, PENDING, (size_t)PENDING_COUNT) == 0;
    }
    CutBack(end, taken);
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

// The lines written again are the newest kept ones.
static void ShowWrittenAgain() {
    Text stamp;
    for (int i = OWN_COUNT - MENDING_COUNT; i < OWN_COUNT; i++) {
        BuildTimeStamp(stamp);
        WriteText(stamp);
        WriteText(" znovu zapsano ");
        WriteText(Own(i).entry);
        WriteText(" do ");
        WriteLine(NAZEV);
    }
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
    bool stored = PrepareAppend(&end);
    if (stored) {
        AddPending(entry);
        stored = WritePending(end, created);
    }
    // Closed before the screen lines, so another station never waits on us.
    CloseDayFile();
    if (!stored) {
        ReportFailure(" nelze zapsat!");
        return false;
    }
    long long offset = KeepOwnLines(end + LINE_END_COUNT);
    WriteText("zapsano ");
    WriteText(entry);
    WriteText(" do ");
    WriteLine(NAZEV);
    ShowWrittenAgain();
    KeepOwnLine(entry, offset);
    return true;
}

bool OwnLinesToLookAt() { return OWN_COUNT > 0; }

bool LookAtOwnLines() {
    if (OWN_COUNT == 0) return false;
    // In the file they went to, which after midnight is not today's; a file
    // gone from its place is not made anew for this.
    NAZEV = OWN_FILE;
    bool created = false;
    OpenResult opened = OpenDayFile(NAZEV, false, &created);
    // Moved away: nothing of ours is left there to look at.
    if (opened == NOT_FOUND) OWN_COUNT = 0;
    if (opened != OPENED) return false;
    long long end = 0;
    bool looked = PrepareAppend(&end);
    bool written = looked && MENDING_COUNT > 0 && WritePending(end, false);
    CloseDayFile();
    if (!looked || (MENDING_COUNT > 0 && !written)) return false;
    KeepOwnLines(end + LINE_END_COUNT);
    if (MENDING_COUNT == 0) return false;
    // The prompt's row is left as it stands.
    WriteLine("");
    ShowWrittenAgain();
    return true;
}
