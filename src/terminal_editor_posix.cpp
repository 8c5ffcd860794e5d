// The line editor on a POSIX terminal: keys arrive as bytes, escape
// sequences and UTF-8 included, and the echo is ours. It sees the terminal
// only through the byte calls of terminal_io.h, so it runs unchanged under
// a fuzzer.
//
// What the row shows is what Enter stores: the editor's characters are the
// characters of the terminal's character set, each with the columns the
// terminal gives it, so that Backspace takes back exactly what the row shows
// last and blanks exactly its cells.
#include <stdio.h>
#include <string.h>

#include "clock_io.h"
#include "line_input.h"
#include "terminal_editor_posix.h"
#include "terminal_io_posix.h"

// Keys of one escape sequence or one UTF-8 character arrive together; a
// lone Esc key is known by nothing following it within this time.
const int FOLLOW_UP_MS = 50;
const int WAIT_FOR_EVER = -1;

struct TerminalEditor {
    CharacterSet characters;
    // Logical column of the cursor since the last line end, wrapped rows
    // included: it tells where a character to erase sits on screen.
    int column;
    int width;    // 0 when unknown: nothing is then assumed to wrap
    Text row;     // what the row got since the last line end
    Text prompt;  // what it held before the line being typed
    // A stop and continue came in the middle of a key: the row is drawn
    // again before the next wait.
    bool row_to_draw;
    // The window's size changed in the middle of a key: its width is taken
    // before the next wait.
    bool width_to_follow;
    // The last character shown is one a variation selector may follow.
    bool after_base;
};
static TerminalEditor EDITOR;

void UseCharacterSet(CharacterSet set) { EDITOR.characters = set; }

// --- what the screen shows ----------------------------------------------

// U+0080..U+009F, raw or in UTF-8, are C1 controls: on an 8-bit terminal
// 0x9B is CSI, as ESC [ is.
static bool IsC1Control(const char* bytes, int length) {
    unsigned char first = (unsigned char)bytes[0];
    if (length == 1) return first >= 0x80 && first <= 0x9F;
    unsigned char second = (unsigned char)bytes[1];
    return length == 2 && first == 0xC2 && second >= 0x80 && second <= 0x9F;
}

static int CharacterLength(const char* bytes, int count) {
    return EDITOR.characters == UTF8_CHARACTERS ? CharacterAt(bytes, count) : 1;
}

static unsigned long CodePoint(const char* bytes, int length) {
    static const unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned long code = (unsigned char)bytes[0] & LEAD_BITS[length];
    for (int i = 1; i < length; i++) code = code << 6 | ((unsigned char)bytes[i] & 0x3F);
    return code;
}

// Characters no terminal draws (Unicode's default ignorable ones): format
// controls, joiners, bidirectional marks, fillers, variation selectors and
// tags. A code holding one would look like a shorter one.
static bool DrawsNothing(unsigned long code) {
    static const unsigned long RANGES[][2] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    for (const auto& range : RANGES)
        if (code >= range[0] && code <= range[1]) return true;
    return false;
}

static bool IsVariationSelector(unsigned long code) {
    return (code >= 0xFE00 && code <= 0xFE0F) || (code >= 0xE0100 && code <= 0xE01EF) ||
           (code >= 0x180B && code <= 0x180D) || code == 0x180F;
}

// Columns of a character shown as typed, or -1 when it needs a form of
// its own (OwnForm). A variation selector right after a character it may
// choose the picture of is drawn with it; anywhere else it stands unseen.
static int PlainColumns(const char* bytes, int length, bool after_base) {
    unsigned char first = (unsigned char)bytes[0];
    if (length == 1 && first < 0x80) return IsControlByte(first) ? -1 : 1;
    if (IsC1Control(bytes, length)) return -1;
    if (length == 1) return EDITOR.characters == SINGLE_BYTE_CHARACTERS ? 1 : -1;
    unsigned long code = CodePoint(bytes, length);
    if (DrawsNothing(code) && !(after_base && IsVariationSelector(code))) return -1;
    // A character the terminal's table does not know takes a cell, as
    // tmux, xterm and VTE give it one.
    int columns = CharacterColumns(code);
    return columns < 0 ? 1 : columns;
}

// Terminals count these columns differently: a combining mark takes a cell
// of its own on the Linux console, an emoji one cell there and two where a
// selector asks for its picture, punctuation, symbols, Greek and Cyrillic
// two where East Asian widths are asked for; a character the table does
// not know is anyone's guess. Latin letters and the CJK scripts count
// alike everywhere.
static bool WidthDisputed(const char* bytes, int length, int columns) {
    if (EDITOR.characters != UTF8_CHARACTERS || length == 1) return false;
    unsigned long code = CodePoint(bytes, length);
    if (columns == 0 || CharacterColumns(code) < 0) return true;
    return (code >= 0xA1 && code <= 0xBF) || code == 0xD7 || code == 0xF7 ||
           (code >= 0x2C7 && code <= 0x2DD) || (code >= 0x370 && code <= 0x52F) ||
           (code >= 0x2000 && code <= 0x2BFF) || (code >= 0xE000 && code <= 0xF8FF) ||
           (code >= 0x1F000 && code <= 0x1FFFF);
}

// Controls are shown as `cat -v` shows them, M-^[ for CSI beside the ^] of
// a C0 control; a byte that is no UTF-8 as U+FFFD in one cell, which every
// UTF-8 terminal draws alike, where raw it would take one cell on xterm,
// none on tmux, or join a byte after it.
static int OwnForm(const char* bytes, int length, char shown[12], int* columns) {
    // A character that draws nothing, by its number: <U+200B>.
    if (length > 1 && !IsC1Control(bytes, length)) {
        *columns = snprintf(shown, 12, "<U+%04lX>", CodePoint(bytes, length));
        return *columns;
    }
    unsigned char code = (unsigned char)bytes[length - 1];
    if (length == 1 && code >= 0xA0) {
        shown[0] = '\xef';
        shown[1] = '\xbf';
        shown[2] = '\xbd';
        *columns = 1;
        return 3;
    }
    int count = 0;
    if (code >= 0x80) {
        shown[count++] = 'M';
        shown[count++] = '-';
        code = (unsigned char)(code - 0x80);
    }
    count += ScreenForm(code, shown + count);
    *columns = count;
    return count;
}

// A wide character that does not fit at the end of a row goes to the next
// one, as terminals put it, and leaves the last cell empty; a shown form
// such as ^] is two characters, split over the rows.
static void AdvanceColumn(int columns, bool wide) {
    int width = EDITOR.width;
    if (wide && width > 0 && EDITOR.column % width == width - 1) EDITOR.column++;
    EDITOR.column += columns;
}

// Runs of plain characters go out in one copy; only controls need another
// form. This is most of the work per entry on a fast disk.
void PutTerminalText(const char* bytes, int count) {
    AppendBytes(EDITOR.row, bytes, (size_t)count);
    int at = 0;
    while (at < count) {
        int run = at;
        int length = 0;
        while (run < count) {
            length = CharacterLength(bytes + run, count - run);
            int columns = PlainColumns(bytes + run, length, EDITOR.after_base);
            if (columns < 0) break;
            EDITOR.after_base = length > 1 && columns > 0;
            AdvanceColumn(columns, columns == 2);
            run += length;
        }
        PutScreenBytes(bytes + at, run - at);
        if (run == count) return;
        char shown[12];
        int columns;
        int shown_count = OwnForm(bytes + run, length, shown, &columns);
        EDITOR.after_base = false;
        PutScreenBytes(shown, shown_count);
        AdvanceColumn(columns, false);
        at = run + length;
    }
}

void PutTerminalLineEnd() {
    PutScreenBytes("\r\n", 2);
    EDITOR.column = 0;
    EDITOR.after_base = false;
    ClearText(EDITOR.row);
}

// --- echo and erase -------------------------------------------------------

static bool AtRowBoundary() {
    return EDITOR.width > 0 && EDITOR.column > 0 && EDITOR.column % EDITOR.width == 0;
}

// Terminals hold the cursor on the last column after a full row until the
// next character; moving it to the next row at once keeps row = column /
// width true, which the erase below relies on.
static void SettleCursor() {
    if (AtRowBoundary()) PutScreenBytes("\r\n", 2);
}

static int RowOf(int column) { return EDITOR.width > 0 ? column / EDITOR.width : 0; }

static void PutCursorMove(int count, char direction) {
    char move[16];
    int length = snprintf(move, sizeof move, "\x1b[%d%c", count, direction);
    PutScreenBytes(move, length);
}

static void PutCursorMoves(int rows_up, int column) {
    PutScreenBytes("\r", 1);
    if (rows_up > 0) PutCursorMove(rows_up, 'A');
    if (column > 0) PutCursorMove(column, 'C');
}

static void PutRepeated(const char* byte, int count) {
    for (int i = 0; i < count; i++) PutScreenBytes(byte, 1);
}

// Clears the last `columns` columns before the cursor and leaves the cursor
// where they began, on the row above when the character sits there.
static void EraseOnScreen(int columns) {
    int end = EDITOR.column;
    int start = end - columns;
    EDITOR.column = start;
    if (RowOf(start) == RowOf(end)) {
        PutRepeated("\b", columns);
        PutRepeated(" ", columns);
        PutRepeated("\b", columns);
        return;
    }
    int start_column = start % EDITOR.width;
    PutCursorMoves(RowOf(end) - RowOf(start), start_column);
    PutRepeated(" ", columns);
    // Back from the row the last blank went to: a shown form as wide as
    // E0 M-^B M-^B spans more than two rows of a narrow window.
    PutCursorMoves((start_column + columns - 1) / EDITOR.width, start_column);
}

// The row from its start: what stood before the line, then the line. The
// characters come out where they first did, so each keeps its columns.
// `clear`: what stood after the row's start goes, wrapped rows included.
static void DrawRow(const TypedLine& line, int rows_up, bool clear) {
    Text prompt = EDITOR.prompt;
    PutCursorMoves(rows_up, 0);
    if (clear) PutScreenBytes("\x1b[J", 3);
    EDITOR.column = 0;
    EDITOR.after_base = false;
    ClearText(EDITOR.row);
    PutTerminalText(prompt.bytes, prompt.length);
    PutTerminalText(line.text.bytes, line.text.length);
    SettleCursor();
    EDITOR.row_to_draw = false;
}

static void TakeOneCharacter(TypedLine& line, const char* bytes, int length) {
    int columns;
    if (!AcceptCharacter(line, bytes, length, &columns)) return;
    int plain = PlainColumns(bytes, length, EDITOR.after_base);
    bool disputed = plain >= 0 && WidthDisputed(bytes, length, plain);
    // A combining mark after a character that filled its row belongs on
    // that row's last cell, where the settled cursor no longer stands: the
    // row is drawn again with the mark next to its letter.
    if (AtRowBoundary() && plain == 0) {
        MeasuredColumns(line, 0);
        NoteDisputedWidth(line);
        DrawRow(line, RowOf(EDITOR.column), false);
        return;
    }
    int before = EDITOR.column;
    PutTerminalText(bytes, length);
    // Backspace takes back the whole shown form, M-^[ included, and the
    // empty cell a wide character left at a row's end.
    MeasuredColumns(line, EDITOR.column - before);
    if (disputed) NoteDisputedWidth(line);
    SettleCursor();
}

// Whether a variation selector typed next goes with the line's last
// character, as it would have right after it.
static bool EndsWithBase(const TypedLine& line) {
    if (line.character_count == 0) return false;
    int length = line.character_bytes[line.character_count - 1];
    const char* last = line.text.bytes + line.text.length - length;
    int first = CharacterLength(last, length);
    return first > 1 && PlainColumns(last, first, false) > 0;
}

static void TakeBack(TypedLine& line) {
    bool erased_disputed = LastWidthDisputed(line);
    int columns;
    if (!TakeBackCharacter(line, &columns)) return;
    EDITOR.after_base = EndsWithBase(line);
    bool row_crossed = RowOf(EDITOR.column - columns) != RowOf(EDITOR.column);
    // A character of disputed width may have taken more cells or fewer than
    // counted, and after one the rows may break elsewhere than counted;
    // a combining mark typed first sits on the prompt's last cell. Only
    // drawing the row again from its start shows what the line holds.
    if (erased_disputed || columns == 0 || (line.disputed_count > 0 && row_crossed)) {
        DrawRow(line, RowOf(EDITOR.column), true);
        return;
    }
    EraseOnScreen(columns);
}

// After the window's width changed, rows wider than it were cut or joined
// as the terminal chose, and the cursor stands where it put it: the row is
// drawn again on a fresh row below, unless it fits both widths.
static void FollowWidth(const TypedLine& line) {
    EDITOR.width_to_follow = false;
    int before = EDITOR.width;
    int width = TerminalWidth();
    EDITOR.width = width;
    // A width not known before or now tells nothing of where rows broke.
    if (width == before || width == 0 || before == 0) return;
    int narrower = width < before ? width : before;
    // A character of disputed width may take a cell more than counted.
    if (EDITOR.column + line.disputed_count < narrower) return;
    PutScreenBytes("\r\n", 2);
    DrawRow(line, 0, true);
}

// --- keys -----------------------------------------------------------------

// A stop and continue, or a resize, is noted for the next wait: true then.
static bool NotedScreenChange(int byte) {
    if (byte == SCREEN_TAKEN) EDITOR.row_to_draw = true;
    else if (byte == SCREEN_RESIZED) EDITOR.width_to_follow = true;
    else return false;
    return true;
}

// A key within the follow-up time, or NO_KEY_BYTE; a continue meanwhile
// counts as the pause it was, and the row is drawn again after the key.
static int FollowingByte() {
    int byte = NextTerminalByte(FOLLOW_UP_MS);
    return NotedScreenChange(byte) ? NO_KEY_BYTE : byte;
}

// The next key of the line; the row is drawn again after a stop, on the
// row the shell's output left the cursor on, and after a resize. Neither
// makes a quiet wait begin again.
static int NextKey(const TypedLine& line, int wait_ms) {
    unsigned start = MillisecondsNow();
    for (;;) {
        if (EDITOR.width_to_follow) FollowWidth(line);
        if (EDITOR.row_to_draw) DrawRow(line, 0, false);
        int left = wait_ms < 0 ? wait_ms : (int)MillisecondsLeft(start, wait_ms);
        int byte = NextTerminalByte(left);
        if (!NotedScreenChange(byte)) return byte;
    }
}

// Cursor and function keys send ESC [ ... final or ESC O final. A byte that
// cannot belong to the sequence ends it and is read as a key of its own.
static void SwallowEscapeSequence() {
    int next = FollowingByte();
    if (next < 0) return;  // a lone Esc
    if (next != '[' && next != 'O') {
        GiveBackTerminalByte();
        return;
    }
    bool first = true;
    for (;;) {
        int byte = FollowingByte();
        if (byte < 0) return;
        if (first && next == '[' && byte == '[') {  // the Linux console's F1..F5
            first = false;
            continue;
        }
        first = false;
        if (byte >= 0x40 && byte <= 0x7E) return;
        if (byte < 0x20 || byte > 0x3F) {
            GiveBackTerminalByte();
            return;
        }
    }
}

// Gathers the bytes of a UTF-8 character begun with the `count` bytes
// already in `bytes`; a byte that does not continue it is left for the
// next key, and a pause leaves it cut.
static int GatherCharacter(char bytes[4], int count) {
    while (count < Utf8Length((unsigned char)bytes[0])) {
        int byte = FollowingByte();
        if (byte < 0) return count;
        if (!ContinuesUtf8(bytes, count, (unsigned char)byte)) {
            GiveBackTerminalByte();
            return count;
        }
        bytes[count++] = (char)byte;
    }
    return count;
}

// The bytes at the line's end, each a character of its own, that `byte`
// continues into a UTF-8 character: a pause, or Backspace over its last
// byte, had cut it. They are taken back to be joined; 0 when there are none.
static int TakeBackCutCharacter(TypedLine& line, unsigned char byte, char bytes[4]) {
    // Keys refused after them must not be skipped over.
    if (line.full) return 0;
    for (int count = 1; count <= 3 && count <= line.text.length; count++) {
        const char* start = line.text.bytes + line.text.length - count;
        bool begun = true;
        for (int i = 1; i <= count && begun; i++)
            begun = ContinuesUtf8(start, i, i < count ? (unsigned char)start[i] : byte);
        if (!begun || !EndsWithSingleByteCharacters(line, count)) continue;
        memcpy(bytes, start, (size_t)count);
        for (int i = 0; i < count; i++) TakeBack(line);
        return count;
    }
    return 0;
}

// In UTF-8, bytes that turn out to form no character, however soon the
// byte that tells comes, are characters of one byte each. On an 8-bit
// terminal every byte is one: EC B9 BB is "ěšť" in Latin-2.
static void TakeCharacter(TypedLine& line, int lead) {
    if (EDITOR.characters == SINGLE_BYTE_CHARACTERS) {
        char byte = (char)lead;
        TakeOneCharacter(line, &byte, 1);
        return;
    }
    char bytes[4];
    int cut = TakeBackCutCharacter(line, (unsigned char)lead, bytes);
    bytes[cut] = (char)lead;
    int count = GatherCharacter(bytes, cut + 1);
    // Joined, the bytes kept before must stay kept, even where the whole
    // character would not fit.
    bool fits = cut == 0 || line.text.length + count <= LINE_CAPACITY;
    if (CharacterAt(bytes, count) == count && fits) {
        TakeOneCharacter(line, bytes, count);
        return;
    }
    for (int i = 0; i < count; i++) TakeOneCharacter(line, bytes + i, 1);
}

LineWait ReadTerminalLine(TypedLine& line, LineEnd& end, int quiet_ms) {
    StartLine(line);
    EDITOR.prompt = EDITOR.row;
    FollowWidth(line);
    SettleCursor();
    for (;;) {
        // END_OF_KEYS: a keyboard waits for ever.
        int byte = NextKey(line, line.text.length == 0 ? quiet_ms : WAIT_FOR_EVER);
        if (byte == NO_KEY_BYTE) {
            EDITOR.row = EDITOR.prompt;
            return ROW_LEFT_EMPTY;
        }
        if (byte < 0) return NO_MORE_INPUT;
        if (IsRestOfLineEnd(end, byte)) continue;
        if (byte == '\r' || byte == '\n') {
            // A settled cursor already stands at the start of a new row.
            if (AtRowBoundary()) {
                EDITOR.column = 0;
                ClearText(EDITOR.row);
            } else {
                PutTerminalLineEnd();
            }
            return LINE_READ;
        }
        if (byte == BACKSPACE || byte == DELETE_CHARACTER) {
            TakeBack(line);
            continue;
        }
        if (byte == CTRL_Z) continue;
        if (byte == ESCAPE) {
            SwallowEscapeSequence();
            continue;
        }
        TakeCharacter(line, byte);
    }
}
