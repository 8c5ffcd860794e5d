#include "own_lines.h"

#include <string.h>

static OwnLine& Own(OwnLines& own, int i) { return own.lines[(own.first + i) % OWN_LINES_KEPT]; }
static const OwnLine& Own(const OwnLines& own, int i) {
    return own.lines[(own.first + i) % OWN_LINES_KEPT];
}

static long long LineEnd(const OwnLine& line) { return line.offset + line.length + 2; }

// The line end before a line is read with it: a write over it joins the
// line to the bytes before, and whoever reads the file finds no such code.
static long long SpanStart(const OwnLine& line) { return line.offset > 0 ? line.offset - 1 : 0; }

static int BytesInUse(const OwnLines& own) {
    if (own.count == 0) return 0;
    return (own.bytes_head - Own(own, 0).at + OWN_BYTES_KEPT) % OWN_BYTES_KEPT;
}

static void DropOldest(OwnLines& own) {
    own.first = (own.first + 1) % OWN_LINES_KEPT;
    own.count--;
    if (own.count == 0) own.bytes_head = 0;
}

static void EntryOf(const OwnLines& own, const OwnLine& line, Text& entry) {
    int first_part = OWN_BYTES_KEPT - line.at;
    if (first_part > line.length) first_part = line.length;
    ClearText(entry);
    AppendBytes(entry, own.bytes + line.at, (size_t)first_part);
    AppendBytes(entry, own.bytes, (size_t)(line.length - first_part));
}

void ForgetOwnLines(OwnLines& own) {
    own.first = 0;
    own.count = 0;
    own.bytes_head = 0;
}

bool OwnLinesIn(const OwnLines& own, const Text& file, const FileIdentity& identity) {
    return SameText(own.file, file) && own.identity.volume == identity.volume &&
           own.identity.index == identity.index;
}

long long OwnLinesEnd(const OwnLines& own) {
    return own.count == 0 ? 0 : LineEnd(Own(own, own.count - 1));
}

// The oldest make room; the bytes are kept one short of full, so that a
// head at the oldest entry always means none.
static void AddLine(OwnLines& own, const Text& entry, long long offset, unsigned now) {
    if (own.count == OWN_LINES_KEPT) DropOldest(own);
    while (own.count > 0 && BytesInUse(own) + entry.length >= OWN_BYTES_KEPT) DropOldest(own);
    OwnLine& line = Own(own, own.count++);
    line.offset = offset;
    line.confirmed_at = now;
    line.at = own.bytes_head;
    line.length = entry.length;
    int first_part = OWN_BYTES_KEPT - line.at;
    if (first_part > entry.length) first_part = entry.length;
    memcpy(own.bytes + line.at, entry.bytes, (size_t)first_part);
    memcpy(own.bytes, entry.bytes + first_part, (size_t)(entry.length - first_part));
    own.bytes_head = (own.bytes_head + entry.length) % OWN_BYTES_KEPT;
}

void ClaimOwnLines(OwnLines& own, const Text& file, const FileIdentity& identity, unsigned now) {
    if (OwnLinesIn(own, file, identity)) return;
    ForgetOwnLines(own);
    own.file = file;
    own.identity = identity;
    own.all_looked_at = now;
}

void KeepOwnLine(OwnLines& own, const Text& file, const FileIdentity& identity, const Text& entry,
                 long long offset, unsigned now) {
    ClaimOwnLines(own, file, identity, now);
    AddLine(own, entry, offset, now);
}

unsigned NewestConfirmation(const OwnLines& own, unsigned now) {
    return own.count == 0 ? now : Own(own, own.count - 1).confirmed_at;
}

// The oldest of the lines one entry reads.
static int FirstOfNewest(const OwnLines& own) {
    long long end = OwnLinesEnd(own);
    int i = own.count;
    while (i > 0 && own.count - i < NEWEST_LINES_LOOKED_AT &&
           end - SpanStart(Own(own, i - 1)) <= NEWEST_SPAN_BYTES)
        i--;
    return i;
}

// The entry compared where it is kept, in two parts where it wraps round
// the end of the kept bytes: no copy for each of the lines an entry reads.
static bool SameEntry(const OwnLines& own, const OwnLine& line, const char* bytes) {
    int first_part = OWN_BYTES_KEPT - line.at;
    if (first_part > line.length) first_part = line.length;
    return memcmp(bytes, own.bytes + line.at, (size_t)first_part) == 0 &&
           memcmp(bytes + first_part, own.bytes, (size_t)(line.length - first_part)) == 0;
}

bool WideLookDue(const OwnLines& own, unsigned now) {
    return own.count > 0 && now - own.all_looked_at >= ALL_LINES_LOOK_MS &&
           OwnLinesEnd(own) - SpanStart(Own(own, 0)) > NEWEST_SPAN_BYTES;
}

static bool StandsAt(const OwnLines& own, const OwnLine& line, long long span_start) {
    const char* bytes = own.span + (line.offset - span_start);
    return (line.offset == 0 || bytes[-1] == '\n') && SameEntry(own, line, bytes) &&
           bytes[line.length] == '\r' && bytes[line.length + 1] == '\n';
}

static void AddMending(const OwnLines& own, const OwnLine& line, Mending& mending) {
    if (mending.count == MENDING_CAPACITY) {
        mending.more = true;
        return;
    }
    MendedLine& mended = mending.lines[mending.count++];
    mended.offset = line.offset;
    EntryOf(own, line, mended.entry);
}

// Reads as many whole lines from line `i` on (before `stop`) as fit in the
// span, and looks at each. Returns the line after the last one read, or -1
// when the file could not be read. Sets *unread_last to the file's last
// byte when the span reached it.
static int LookAtSpan(OwnLines& own, int i, int stop, long long size, bool* all_stand,
                      Mending& mending, int* last_byte) {
    long long start = SpanStart(Own(own, i));
    long long end = LineEnd(Own(own, i));
    int next = i + 1;
    while (next < stop && LineEnd(Own(own, next)) - start <= NEWEST_SPAN_BYTES)
        end = LineEnd(Own(own, next++));
    int count = (int)(end - start);
    if (ReadDayFile(start, own.span, count) != count) return -1;
    if (end == size) *last_byte = (unsigned char)own.span[count - 1];
    for (int k = i; k < next; k++) {
        if (StandsAt(own, Own(own, k), start)) continue;
        *all_stand = false;
        AddMending(own, Own(own, k), mending);
    }
    return next;
}

// Only lines seen standing go: the oldest ones up to the first that does
// not stand.
static void LetGoAgedLines(OwnLines& own, const Mending& mending, unsigned now) {
    long long first_mended = mending.count > 0 ? mending.lines[0].offset : -1;
    while (own.count > 0 && now - Own(own, 0).confirmed_at >= OWN_LINES_KEPT_MS &&
           Own(own, 0).offset != first_mended)
        DropOldest(own);
}

static LookResult LetGoAll(OwnLines& own, Mending& mending) {
    ForgetOwnLines(own);
    mending.count = 0;
    return LINES_LET_GO;
}

LookResult LookAtOwnLines(OwnLines& own, const Text& file, const FileIdentity& identity,
                          long long size, bool all, unsigned now, Mending& mending,
                          int* last_byte) {
    mending.count = 0;
    mending.more = false;
    mending.cut_off = false;
    *last_byte = -1;
    if (own.count == 0) return LOOKED;
    if (!OwnLinesIn(own, file, identity)) return LetGoAll(own, mending);
    bool shorter = size < OwnLinesEnd(own);
    bool every = all || shorter || now - own.all_looked_at >= ALL_LINES_LOOK_MS;
    // Offsets rise: the lines past a shorter file's end are the newest.
    int within = own.count;
    while (within > 0 && LineEnd(Own(own, within - 1)) > size) within--;
    bool all_stand = true;
    for (int i = every ? 0 : FirstOfNewest(own); i < within;) {
        i = LookAtSpan(own, i, within, size, &all_stand, mending, last_byte);
        if (i < 0) return FILE_UNREAD;
    }
    if (shorter && !all_stand) return LetGoAll(own, mending);
    if (shorter && size > 0 && *last_byte < 0) {
        char last;
        if (ReadDayFile(size - 1, &last, 1) != 1) return FILE_UNREAD;
        *last_byte = (unsigned char)last;
    }
    // A station takes back whole lines of its own, so what it cut back
    // ends at a line end.
    if (shorter && size > 0 && *last_byte != '\n') return LetGoAll(own, mending);
    mending.cut_off = within < own.count;
    for (int i = within; i < own.count; i++) AddMending(own, Own(own, i), mending);
    // Lines past what one write takes are looked for again at once.
    if (every && mending.more) own.all_looked_at = now - ALL_LINES_LOOK_MS;
    if (every && !mending.more) {
        own.all_looked_at = now;
        LetGoAgedLines(own, mending, now);
    }
    return LOOKED;
}

// The ring's lines in order, but those at `mending`'s old offsets.
static void RemoveMended(OwnLines& own, const Mending& mending) {
    int kept = 0;
    int m = 0;
    for (int i = 0; i < own.count; i++) {
        const OwnLine line = Own(own, i);
        while (m < mending.count && mending.lines[m].offset < line.offset) m++;
        if (m < mending.count && mending.lines[m].offset == line.offset) continue;
        Own(own, kept++) = line;
    }
    own.count = kept;
    if (kept == 0) own.bytes_head = 0;
}

int KeptLineAt(const OwnLines& own, long long offset) {
    for (int i = own.count - 1; i >= 0 && Own(own, i).offset >= offset; i--)
        if (Own(own, i).offset == offset) return i;
    return -1;
}

// Lines cut off are the newest, in order, and are written again in that
// order: from the first of them on, every line takes the next place at the
// end, the `written` ones the write took and, past its end, those that
// wait. Returns where the written ones end.
static long long MoveCutOffLines(OwnLines& own, int first, int written, long long offset,
                                 unsigned now) {
    long long written_end = offset;
    for (int i = first; i < own.count; i++) {
        OwnLine& line = Own(own, i);
        line.offset = offset;
        line.confirmed_at = now;
        offset += line.length + 2;
        if (i - first < written) written_end = offset;
    }
    return written_end;
}

long long MoveMendedLines(OwnLines& own, const Mending& mending, long long offset, unsigned now) {
    if (mending.count == 0) return offset;
    int first = mending.cut_off ? KeptLineAt(own, mending.lines[0].offset) : -1;
    if (first >= 0) return MoveCutOffLines(own, first, mending.count, offset, now);
    RemoveMended(own, mending);
    for (int m = 0; m < mending.count; m++) {
        AddLine(own, mending.lines[m].entry, offset, now);
        offset += mending.lines[m].entry.length + 2;
    }
    return offset;
}

void KeptEntry(const OwnLines& own, int i, Text& entry) { EntryOf(own, Own(own, i), entry); }

int KeptLineCount(const OwnLines& own) { return own.count; }

const Text& KeptLinesFile(const OwnLines& own) { return own.file; }
