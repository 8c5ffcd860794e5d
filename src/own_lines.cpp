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

static void DropOldest(OwnLines& own) {
    own.entry_bytes -= Own(own, 0).length;
    own.first = (own.first + 1) % OWN_LINES_KEPT;
    own.count--;
    if (own.count == 0) own.bytes_head = 0;
}

// The ring's lines from `kept` on go: they were moved down over those
// that went.
static void KeepFirst(OwnLines& own, int kept) {
    own.count = kept;
    own.entry_bytes = 0;
    for (int i = 0; i < kept; i++) own.entry_bytes += Own(own, i).length;
    if (kept == 0) own.bytes_head = 0;
}

static void EntryOf(const OwnLines& own, const OwnLine& line, Text& entry) {
    ClearText(entry);
    AppendBytes(entry, own.bytes + line.at, (size_t)line.length);
}

void ForgetOwnLines(OwnLines& own) {
    own.first = 0;
    own.count = 0;
    own.bytes_head = 0;
    own.entry_bytes = 0;
    own.late_writes_marked = false;
}

bool OwnLinesIn(const OwnLines& own, const Text& file, const FileIdentity& identity) {
    return SameText(own.file, file) && own.identity.volume == identity.volume &&
           own.identity.index == identity.index;
}

long long OwnLinesEnd(const OwnLines& own) {
    return own.count == 0 ? 0 : LineEnd(Own(own, own.count - 1));
}

// Where `need` bytes go in one piece, or -1 while the oldest line is in
// the way. The head never comes up to the oldest line from behind, so
// that a head at the oldest line's bytes always means the ring is empty.
static int PlaceFor(const OwnLines& own, int need) {
    if (own.count == 0) return 0;
    int head = own.bytes_head;
    int oldest = Own(own, 0).at;
    if (head < oldest) return head + need < oldest ? head : -1;
    if (head + need <= OWN_BYTES_STORED) return head;
    return need < oldest ? 0 : -1;
}

// The oldest make room.
static void AddLine(OwnLines& own, const Text& entry, long long offset, unsigned now) {
    if (own.count == OWN_LINES_KEPT) DropOldest(own);
    while (own.count > 0 && own.entry_bytes + entry.length >= OWN_BYTES_KEPT) DropOldest(own);
    int place;
    while ((place = PlaceFor(own, entry.length + 2)) < 0) DropOldest(own);
    OwnLine& line = Own(own, own.count++);
    line.offset = offset;
    line.confirmed_at = now;
    line.at = place;
    line.length = entry.length;
    line.starts_late_write = false;
    memcpy(own.bytes + place, entry.bytes, (size_t)entry.length);
    own.bytes[place + entry.length] = '\r';
    own.bytes[place + entry.length + 1] = '\n';
    own.bytes_head = place + entry.length + 2;
    own.entry_bytes += entry.length;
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

void MarkLateWrite(OwnLines& own, long long offset) {
    int i = KeptLineAt(own, offset);
    if (i < 0) return;
    Own(own, i).starts_late_write = true;
    own.late_writes_marked = true;
}

unsigned NewestConfirmation(const OwnLines& own, unsigned now) {
    return own.count == 0 ? now : Own(own, own.count - 1).confirmed_at;
}

// The oldest of the lines one entry reads: offsets rise, so the first of
// the newest within the span is found by halves. The newest line is
// always read.
static int FirstOfNewest(const OwnLines& own) {
    long long end = OwnLinesEnd(own);
    int low = own.count > NEWEST_LINES_LOOKED_AT ? own.count - NEWEST_LINES_LOOKED_AT : 0;
    int high = own.count - 1;
    while (low < high) {
        int middle = low + (high - low) / 2;
        if (end - SpanStart(Own(own, middle)) <= NEWEST_SPAN_BYTES) high = middle;
        else low = middle + 1;
    }
    return low;
}

bool WideLookDue(const OwnLines& own, unsigned now) {
    return own.count > 0 && now - own.all_looked_at >= ALL_LINES_LOOK_MS &&
           OwnLinesEnd(own) - SpanStart(Own(own, 0)) > NEWEST_SPAN_BYTES;
}

// `offset`: where the line stood last, as far as the look found.
static void AddMending(const OwnLines& own, const OwnLine& line, long long offset,
                       Mending& mending) {
    if (mending.count == MENDING_CAPACITY) {
        mending.more = true;
        return;
    }
    MendedLine& mended = mending.lines[mending.count++];
    mended.offset = offset;
    EntryOf(own, line, mended.entry);
}

// Hand edits one look follows; a file edited in more places than this is
// let go.
const int EDITS_FOLLOWED = 32;

// From line `first` on, the lines stand `shift` on from where they went.
struct LinesMoved {
    int first;
    long long shift;
};

// Lines `first` to `stop` - 1, taken out with an edit.
struct LinesTakenOut {
    int first;
    int stop;
};

// One look's way through the kept lines, oldest first. The ring is changed
// only once the look has read all it needs, so that a look that fails
// leaves the lines as they were.
struct Look {
    long long size;
    bool every;
    int* last_byte;
    // How far the last line found stands from where it went, and where it
    // ends now.
    long long shift;
    long long found_end;
    // The lines since the last one found that stand nowhere: from
    // `unfound` on, or -1; the shift they were looked for at.
    int unfound;
    long long unfound_shift;
    bool written_over;  // a line within the file stands nowhere
    int past_end;       // the first line that would end past the file's end
    LinesMoved moved[EDITS_FOLLOWED];
    int moved_count;
    LinesTakenOut taken_out[EDITS_FOLLOWED];
    int taken_out_count;
    bool too_many_edits;
};

enum SpanRead { SPAN_HAS_THEM, SPAN_SHORT, SPAN_UNREAD };

// Bytes [from, to) of the file in the span: read from `from` on, up to
// `read_to` as far as one read and the file go, unless there already.
static SpanRead HaveBytes(OwnLines& own, long long from, long long to, long long read_to,
                          const Look& look) {
    FileSpan& span = own.span;
    if (from >= span.start && to <= span.start + span.count) return SPAN_HAS_THEM;
    if (read_to > look.size) read_to = look.size;
    if (read_to < to) read_to = to;
    if (read_to - from > LOOK_READ_BYTES) read_to = from + LOOK_READ_BYTES;
    int got = ReadDayFile(from, span.bytes, (int)(read_to - from));
    span.start = from;
    span.count = got < 0 ? 0 : got;
    // Short of the size asked under the lock, a read failed.
    if (got < 0 || (look.size != SIZE_NOT_ASKED && from + got < read_to)) return SPAN_UNREAD;
    if (got > 0 && from + got == look.size) *look.last_byte = (unsigned char)span.bytes[got - 1];
    return to <= from + got ? SPAN_HAS_THEM : SPAN_SHORT;
}

static const char* SpanAt(const OwnLines& own, long long offset) {
    return own.span.bytes + (offset - own.span.start);
}

// Lines `first` to `stop` - 1, one after the other in the file and in the
// kept bytes, with the line end before the first: one comparison.
static bool RunStandsAt(const OwnLines& own, int first, int stop, long long at) {
    const OwnLine& line = Own(own, first);
    long long count = LineEnd(Own(own, stop - 1)) - line.offset;
    return (at == 0 || SpanAt(own, at)[-1] == '\n') &&
           memcmp(SpanAt(own, at), own.bytes + line.at, (size_t)count) == 0;
}

// The run of lines from `first` on that followed each other in the file
// and lie in one piece in the kept bytes, within the file and one read.
static int RunFrom(const OwnLines& own, int first, const Look& look) {
    const OwnLine* line = &Own(own, first);
    long long limit = look.size - look.shift;
    if (limit - SpanStart(*line) > LOOK_READ_BYTES) limit = SpanStart(*line) + LOOK_READ_BYTES;
    int stop = first + 1;
    while (stop < own.count) {
        const OwnLine& next = Own(own, stop);
        if (next.offset != LineEnd(*line) || next.at != line->at + line->length + 2 ||
            LineEnd(next) > limit)
            break;
        line = &next;
        stop++;
    }
    return stop;
}

static bool LineStandsAt(OwnLines& own, int i, long long at, const Look& look, bool* unread) {
    const OwnLine& line = Own(own, i);
    if (at < 0 || at + line.length + 2 > look.size) return false;
    SpanRead read = HaveBytes(own, at > 0 ? at - 1 : 0, at + line.length + 2,
                              OwnLinesEnd(own) + (at - line.offset), look);
    if (read != SPAN_HAS_THEM) *unread = *unread || read == SPAN_UNREAD;
    return read == SPAN_HAS_THEM && RunStandsAt(own, i, i + 1, at);
}

// The start of the line after the one `p` is in, or `high` when it does
// not start before it.
static long long NextLineStart(const OwnLines& own, long long p, long long high) {
    const char* end = (const char*)memchr(SpanAt(own, p), '\n', (size_t)(high - p));
    return end == nullptr ? high : own.span.start + (end - own.span.bytes) + 1;
}

// Places a moved line's code is looked for at: a second one is enough to
// tell that the line cannot be followed.
const int PLACES_LOOKED_AT = 1;

struct Places {
    long long at[PLACES_LOOKED_AT];
    int count;
    bool more;
};

// Where line `i` could stand now: as a whole line after the last line
// found and within SHIFT_REACH_BYTES of `at`, but at `at`.
static bool FindPlaces(OwnLines& own, int i, long long at, const Look& look, Places& places) {
    const OwnLine& line = Own(own, i);
    places.count = 0;
    places.more = false;
    long long low = at - SHIFT_REACH_BYTES > look.found_end ? at - SHIFT_REACH_BYTES
                                                            : look.found_end;
    long long high = at + SHIFT_REACH_BYTES + line.length + 2;
    if (high > look.size) high = look.size;
    if (high - low < line.length + 2) return true;
    long long from = low > 0 ? low - 1 : 0;
    // Lines written over one after another look in one read.
    SpanRead read = HaveBytes(own, from, high, high + 2LL * SHIFT_REACH_BYTES, look);
    if (read == SPAN_UNREAD) return false;
    long long there = own.span.start + own.span.count;
    if (high > there) high = there;
    long long p = low > 0 && SpanAt(own, low)[-1] != '\n' ? NextLineStart(own, low, high) : low;
    for (; p + line.length + 2 <= high && !places.more; p = NextLineStart(own, p, high)) {
        if (p == at || memcmp(SpanAt(own, p), own.bytes + line.at, (size_t)line.length + 2) != 0)
            continue;
        if (places.count == PLACES_LOOKED_AT) places.more = true;
        else places.at[places.count++] = p;
    }
    return true;
}

// Lines found nowhere since the last one found, up to `stop`: written over
// where the lines around them moved alike, taken out by an edit where not.
static void SettleUnfound(const OwnLines& own, int stop, Look& look, Mending& mending) {
    if (look.unfound < 0) return;
    bool edited = look.shift != look.unfound_shift && stop < look.past_end;
    if (edited && look.taken_out_count == EDITS_FOLLOWED) look.too_many_edits = true;
    if (edited && look.taken_out_count < EDITS_FOLLOWED)
        look.taken_out[look.taken_out_count++] = LinesTakenOut{look.unfound, stop};
    for (int i = look.unfound; i < stop && !edited; i++) {
        look.written_over = true;
        AddMending(own, Own(own, i), Own(own, i).offset + look.unfound_shift, mending);
    }
    look.unfound = -1;
}

// The lines from `first` to `stop` - 1 stand where the last one found put
// them.
static void Follow(const OwnLines& own, int first, int stop, Look& look, Mending& mending) {
    SettleUnfound(own, first, look, mending);
    look.found_end = LineEnd(Own(own, stop - 1)) + look.shift;
}

// Whether the lines after `i` show that it moved by `shift`: one of them
// with another code than `i`'s stands moved alike, none still stands
// where the lines before `i` put it (`before`), and the newest would not
// end past the file's end, which an edit moves with them. Lines of the
// same code line up at any multiple of their length, and where lines
// stand both ways, as in a file of a few codes that repeat, nothing moved.
// Without such a line, the code found may be another station's line of
// the same code: ours was written over and is written again, for a code
// stored twice is better than one lost.
static bool SameCode(const OwnLines& own, const OwnLine& one, const OwnLine& other) {
    return one.length == other.length &&
           memcmp(own.bytes + one.at, own.bytes + other.at, (size_t)one.length) == 0;
}

// The first line from `from` on, before `stop`, that begins a late write;
// `stop` when none does.
static int FirstLateWrite(const OwnLines& own, int from, int stop) {
    if (!own.late_writes_marked) return stop;
    while (from < stop && !Own(own, from).starts_late_write) from++;
    return from;
}

static bool LaterLinesShowMove(OwnLines& own, int i, long long shift, long long before,
                               const Look& look, bool* unread) {
    const OwnLine& line = Own(own, i);
    // Past the end of a shorter file a station's cut-back took our lines
    // with it, and the same codes before the end are older lines: an edit
    // is shown there only by all our lines after it standing moved alike.
    bool cut_back = line.offset + before + line.length + 2 > look.size;
    int stop = i + 1 + MENDING_CAPACITY < own.count ? i + 1 + MENDING_CAPACITY : own.count;
    // A late write may have landed after the edit, where it went: from its
    // first line on, lines standing where they went show nothing, and the
    // edit moved the lines before it only.
    int late = FirstLateWrite(own, i + 1, stop);
    long long end = late < stop ? LineEnd(Own(own, late - 1)) : OwnLinesEnd(own);
    if (end + shift > look.size) return false;
    // Where the late write stands, its bytes are its own lines: ours found
    // moved onto them are the late lines' codes, and show no move.
    long long late_at = look.size;
    if (late < stop && LineStandsAt(own, late, Own(own, late).offset + before, look, unread))
        late_at = Own(own, late).offset + before;
    bool moved_alike = false;
    int missed[MENDING_CAPACITY];
    int missed_count = 0;
    for (int k = i + 1; k < stop && !*unread; k++) {
        const OwnLine& later = Own(own, k);
        if (LineStandsAt(own, k, later.offset + before, look, unread)) {
            if (k >= late) continue;
            return false;
        }
        if (LineEnd(later) + shift > late_at ||
            !LineStandsAt(own, k, later.offset + shift, look, unread)) {
            if (cut_back) return false;
            missed[missed_count++] = k;
            continue;
        }
        // The code may as well be that of a line between that stands
        // nowhere alike, moved by another amount.
        bool shows = !SameCode(own, later, line);
        for (int m = 0; m < missed_count && shows; m++)
            shows = !SameCode(own, later, Own(own, missed[m]));
        moved_alike = moved_alike || shows;
    }
    return moved_alike && !*unread;
}

// Lines of ours found nowhere just before `i` let it be followed only when
// the move is their bytes: they alone were taken out. Otherwise they were
// written over, and what was found is as likely the same codes in the
// write.
static bool UnfoundLinesAreTheMove(const OwnLines& own, int i, long long shift, const Look& look) {
    if (look.unfound < 0) return true;
    long long taken = 0;
    for (int k = look.unfound; k < i; k++) taken += Own(own, k).length + 2;
    return shift - look.unfound_shift == -taken;
}

// The place line `i` moved to, when the lines around it show it, into *at
// and *shift; *at stays -1 otherwise. Its code must stand at that one
// place near, else it is as likely another line of the same code, as in a
// file of a few codes that repeat. False when the file could not be read.
static bool FindMoveShown(OwnLines& own, int i, const Look& look, long long* at, long long* shift,
                          bool* unread) {
    const OwnLine& line = Own(own, i);
    Places places = {};
    if (!FindPlaces(own, i, line.offset + look.shift, look, places)) return false;
    if (places.count != 1 || places.more) return true;
    long long moved = places.at[0] - line.offset;
    if (!UnfoundLinesAreTheMove(own, i, moved, look) ||
        !LaterLinesShowMove(own, i, moved, look.shift, look, unread))
        return true;
    *at = places.at[0];
    *shift = moved;
    return true;
}

enum WalkResult { WALKED, WALK_UNREAD, WALK_FOUND_MOVED };

static void Moved(int first, long long shift, Look& look, Mending& mending, const OwnLines& own) {
    if (look.moved_count == EDITS_FOLLOWED) look.too_many_edits = true;
    if (look.moved_count < EDITS_FOLLOWED)
        look.moved[look.moved_count++] = LinesMoved{first, shift};
    look.shift = shift;
    Follow(own, first, first + 1, look, mending);
}

// A late write's first line that stands where it went, while the lines
// before it moved: it landed after the edit. What of ours stands nowhere
// before it was written over, by it or by another write, and is written
// again.
static bool LateWriteStands(OwnLines& own, int i, const Look& look, bool* unread) {
    const OwnLine& line = Own(own, i);
    return line.starts_late_write && look.shift != 0 && line.offset >= look.found_end &&
           LineStandsAt(own, i, line.offset, look, unread);
}

// Line `i`, which does not stand where the lines before it put it: found
// elsewhere, where the lines after it show it moved, or found nowhere.
static WalkResult LookElsewhere(OwnLines& own, int i, Look& look, Mending& mending) {
    const OwnLine& line = Own(own, i);
    bool unread = false;
    // Lines before it moved: this is a look at all of them, the only one
    // that follows a move.
    if (LateWriteStands(own, i, look, &unread)) {
        SettleUnfound(own, i, look, mending);
        Moved(i, 0, look, mending, own);
        return WALKED;
    }
    if (unread) return WALK_UNREAD;
    long long at = -1;
    long long shift = 0;
    if (!FindMoveShown(own, i, look, &at, &shift, &unread)) return WALK_UNREAD;
    if (unread) return WALK_UNREAD;
    if (at < 0 && line.offset + look.shift + line.length + 2 > look.size) {
        look.past_end = i;
        return WALKED;
    }
    if (at < 0) {
        if (look.unfound < 0) look.unfound_shift = look.shift;
        if (look.unfound < 0) look.unfound = i;
        return WALKED;
    }
    // Lines not looked at may have moved too: the offsets must rise.
    if (!look.every) return WALK_FOUND_MOVED;
    Moved(i, shift, look, mending, own);
    return WALKED;
}

// Every line from `i` on, in runs read and compared at once where they
// stand as they went.
static WalkResult Walk(OwnLines& own, int i, Look& look, Mending& mending) {
    while (i < own.count && i < look.past_end) {
        const OwnLine& line = Own(own, i);
        long long at = line.offset + look.shift;
        if (at + line.length + 2 <= look.size) {
            int stop = RunFrom(own, i, look);
            long long end = LineEnd(Own(own, stop - 1)) + look.shift;
            SpanRead read = HaveBytes(own, at > 0 ? at - 1 : 0, end, OwnLinesEnd(own) + look.shift,
                                      look);
            if (read != SPAN_HAS_THEM) return WALK_UNREAD;
            if (RunStandsAt(own, i, stop, at)) {
                Follow(own, i, stop, look, mending);
                i = stop;
                continue;
            }
            // The lines before the first that does not stand do.
            int first = i;
            while (i < stop && RunStandsAt(own, i, i + 1, Own(own, i).offset + look.shift)) i++;
            if (i > first) Follow(own, first, i, look, mending);
        }
        WalkResult result = LookElsewhere(own, i, look, mending);
        if (result != WALKED) return result;
        i++;
    }
    return WALKED;
}

// Only lines seen standing go, and none while lines wait to be written
// again: the next look would find the waiting lines' codes at the places
// of ours let go, and take them for moved there.
static void LetGoAgedLines(OwnLines& own, const Mending& mending, unsigned now) {
    if (mending.count > 0) return;
    while (own.count > 0 && now - Own(own, 0).confirmed_at >= OWN_LINES_KEPT_MS) DropOldest(own);
}

// Once all kept lines were seen where they stand after a late write, any
// edit from now on moves it with the lines before it.
static void ForgetLateWrites(OwnLines& own) {
    if (!own.late_writes_marked) return;
    for (int i = 0; i < own.count; i++) Own(own, i).starts_late_write = false;
    own.late_writes_marked = false;
}

static LookResult LetGoAll(OwnLines& own, Mending& mending) {
    ForgetOwnLines(own);
    mending.count = 0;
    return LINES_LET_GO;
}

// The lines to where the look found them, and without those taken out.
static void MoveFoundLines(OwnLines& own, const Look& look) {
    for (int m = 0; m < look.moved_count; m++) {
        int stop = m + 1 < look.moved_count ? look.moved[m + 1].first : own.count;
        for (int i = look.moved[m].first; i < stop; i++) Own(own, i).offset += look.moved[m].shift;
    }
    if (look.taken_out_count == 0) return;
    int kept = 0;
    int t = 0;
    for (int i = 0; i < own.count; i++) {
        while (t < look.taken_out_count && look.taken_out[t].stop <= i) t++;
        if (t < look.taken_out_count && look.taken_out[t].first <= i) continue;
        Own(own, kept++) = Own(own, i);
    }
    KeepFirst(own, kept);
}

static WalkResult WalkFrom(OwnLines& own, bool every, Look& look, Mending& mending) {
    look.every = every;
    look.shift = 0;
    // Where the lines before the first looked at stand now is not known.
    look.found_end = 0;
    look.unfound = -1;
    look.written_over = false;
    look.past_end = own.count;
    look.moved_count = 0;
    look.taken_out_count = 0;
    look.too_many_edits = false;
    mending.count = 0;
    mending.more = false;
    WalkResult walked = Walk(own, every ? 0 : FirstOfNewest(own), look, mending);
    if (walked == WALKED) SettleUnfound(own, look.past_end, look, mending);
    return walked;
}

// What is past the end of a shorter file once the lines before it were
// followed: a station's cut-back, or an edit.
static LookResult LookPastEnd(OwnLines& own, Look& look, Mending& mending) {
    bool shorter = look.past_end < own.count;
    if (look.too_many_edits || (shorter && look.written_over)) return LetGoAll(own, mending);
    if (shorter && look.size > 0 && *look.last_byte < 0) {
        char last;
        if (ReadDayFile(look.size - 1, &last, 1) != 1) return FILE_UNREAD;
        *look.last_byte = (unsigned char)last;
    }
    // A station takes back whole lines of its own, so what it cut back
    // ends at a line end.
    if (shorter && look.size > 0 && *look.last_byte != '\n') return LetGoAll(own, mending);
    mending.cut_off = shorter;
    for (int i = look.past_end; i < own.count; i++)
        AddMending(own, Own(own, i), Own(own, i).offset + look.shift, mending);
    return LOOKED;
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
    // What an earlier look read may have changed since.
    own.span.count = 0;
    Look look;
    look.size = size;
    look.last_byte = last_byte;
    bool every = all || size < OwnLinesEnd(own) || now - own.all_looked_at >= ALL_LINES_LOOK_MS;
    WalkResult walked = WalkFrom(own, every, look, mending);
    if (walked == WALK_FOUND_MOVED) {
        every = true;
        walked = WalkFrom(own, every, look, mending);
    }
    if (walked == WALK_UNREAD) return FILE_UNREAD;
    LookResult result = LookPastEnd(own, look, mending);
    if (result != LOOKED) return result;
    MoveFoundLines(own, look);
    // Lines past what one write takes are looked for again at once.
    if (every && mending.more) own.all_looked_at = now - ALL_LINES_LOOK_MS;
    if (every && !mending.more) {
        own.all_looked_at = now;
        LetGoAgedLines(own, mending, now);
        ForgetLateWrites(own);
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
    KeepFirst(own, kept);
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

long long KeptLineOffset(const OwnLines& own, int i) { return Own(own, i).offset; }

unsigned KeptLineConfirmation(const OwnLines& own, int i) { return Own(own, i).confirmed_at; }

int KeptLineCount(const OwnLines& own) { return own.count; }

const Text& KeptLinesFile(const OwnLines& own) { return own.file; }
