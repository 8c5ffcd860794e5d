// The line editor on a POSIX terminal: keys arrive as bytes, escape
// sequences and UTF-8 included, and the echo is ours. It sees the terminal
// only through the four byte calls of terminal_io.h, so it runs unchanged
// under a fuzzer.
#include <stdio.h>

#include "line_input.h"
#include "terminal_io.h"
#include "terminal_line.h"

// Keys of one escape sequence or one UTF-8 character arrive together; a
// lone Esc key is known by nothing following it within this time.
const int FOLLOW_UP_MS = 50;

// Logical column of the cursor since the last line end, wrapped rows
// included: it tells where a character to erase sits on screen.
static int COLUMN;
static int SCREEN_WIDTH;  // 0 when unknown: nothing is then assumed to wrap

// --- what the screen shows ----------------------------------------------

// U+0080..U+009F, raw or in UTF-8, are C1 controls: on an 8-bit terminal
// 0x9B is CSI, as ESC [ is.
static bool IsC1Control(const char* bytes, int length) {
    unsigned char first = (unsigned char)bytes[0];
    if (length == 1) return first >= 0x80 && first <= 0x9F;
    unsigned char second = (unsigned char)bytes[1];
    return length == 2 && first == 0xC2 && second >= 0x80 && second <= 0x9F;
}

// Printable ASCII and whole UTF-8 characters that are not C1 controls.
static bool IsPlainCharacter(const char* bytes, int length) {
    unsigned char first = (unsigned char)bytes[0];
    if (length == 1 && first < 0x80) return !IsControlByte(first);
    return !IsC1Control(bytes, length);
}

// C1 controls are shown as `cat -v` shows them, M-^[ for CSI, beside the
// ^] of a C0 control.
static int ControlForm(const char* bytes, int length, char shown[4]) {
    if (length == 1 && IsControlByte((unsigned char)bytes[0]))
        return ScreenForm((unsigned char)bytes[0], shown);
    unsigned char code = (unsigned char)bytes[length - 1];
    shown[0] = 'M';
    shown[1] = '-';
    return 2 + ScreenForm((unsigned char)(code - 0x80), shown + 2);
}

// Runs of plain characters go out in one copy; only controls need another
// form. This is most of the work per entry on a fast disk.
void PutTerminalText(const char* bytes, int count) {
    int at = 0;
    while (at < count) {
        int run = at;
        int length = 0;
        while (run < count) {
            length = CharacterAt(bytes + run, count - run);
            if (!IsPlainCharacter(bytes + run, length)) break;
            // A UTF-8 character takes one column, however many bytes it has.
            COLUMN++;
            run += length;
        }
        PutScreenBytes(bytes + at, run - at);
        if (run == count) return;
        char shown[4];
        int shown_count = ControlForm(bytes + run, length, shown);
        PutScreenBytes(shown, shown_count);
        COLUMN += shown_count;
        at = run + length;
    }
}

void PutTerminalLineEnd() {
    PutScreenBytes("\r\n", 2);
    COLUMN = 0;
}

// --- keys -----------------------------------------------------------------

// Cursor and function keys send ESC [ ... final or ESC O final. A byte that
// cannot belong to the sequence ends it and is read as a key of its own.
static void SwallowEscapeSequence() {
    int next = NextTerminalByte(FOLLOW_UP_MS);
    if (next < 0) return;  // a lone Esc
    if (next != '[' && next != 'O') {
        GiveBackTerminalByte();
        return;
    }
    bool first = true;
    for (;;) {
        int byte = NextTerminalByte(FOLLOW_UP_MS);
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

// Gathers the bytes of a UTF-8 character that starts with `lead`; a byte
// that does not continue it is left for the next key.
static int GatherCharacter(int lead, char bytes[4]) {
    bytes[0] = (char)lead;
    int length = Utf8Length((unsigned char)lead);
    for (int i = 1; i < length; i++) {
        int byte = NextTerminalByte(FOLLOW_UP_MS);
        // A pause or a byte that does not continue it breaks the sequence;
        // a byte that broke it is the next key.
        if (byte < 0) return i;
        if (!IsUtf8Continuation((unsigned char)byte)) {
            GiveBackTerminalByte();
            return i;
        }
        bytes[i] = (char)byte;
    }
    return length;
}

// --- echo and erase -------------------------------------------------------

static bool AtRowBoundary() { return SCREEN_WIDTH > 0 && COLUMN > 0 && COLUMN % SCREEN_WIDTH == 0; }

// Terminals hold the cursor on the last column after a full row until the
// next character; moving it to the next row at once keeps row = column /
// width true, which the erase below relies on.
static void SettleCursor() {
    if (AtRowBoundary()) PutScreenBytes("\r\n", 2);
}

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
    int end = COLUMN;
    int start = end - columns;
    COLUMN = start;
    if (SCREEN_WIDTH == 0 || start / SCREEN_WIDTH == end / SCREEN_WIDTH) {
        PutRepeated("\b", columns);
        PutRepeated(" ", columns);
        PutRepeated("\b", columns);
        return;
    }
    int start_column = start % SCREEN_WIDTH;
    PutCursorMoves(end / SCREEN_WIDTH - start / SCREEN_WIDTH, start_column);
    PutRepeated(" ", columns);
    // Back from the row the last blank went to: a shown form as wide as
    // E0 M-^B M-^B spans more than two rows of a narrow window.
    PutCursorMoves((start_column + columns - 1) / SCREEN_WIDTH, start_column);
}

static void TakeOneCharacter(Text& line, const char* bytes, int length) {
    int columns;
    if (!AcceptCharacter(line, bytes, length, &columns)) return;
    int before = COLUMN;
    PutTerminalText(bytes, length);
    // Backspace takes back the whole shown form, M-^[ included.
    MeasuredColumns(COLUMN - before);
    SettleCursor();
}

// Bytes that turn out to form no UTF-8 character, however soon the byte
// that tells comes, are characters of one byte each: on a Latin-2
// terminal EC B9 is "ěš", and Backspace after it takes back only the š.
static void TakeCharacter(Text& line, int lead) {
    char bytes[4];
    int length = GatherCharacter(lead, bytes);
    if (CharacterAt(bytes, length) == length) {
        TakeOneCharacter(line, bytes, length);
        return;
    }
    for (int i = 0; i < length; i++) TakeOneCharacter(line, bytes + i, 1);
}

bool ReadTerminalLine(Text& line) {
    StartLine(line);
    SCREEN_WIDTH = TerminalWidth();
    SettleCursor();
    for (;;) {
        int byte = NextTerminalByte(-1);
        if (byte < 0) return false;  // END_OF_KEYS: a keyboard waits for ever
        if (IsRestOfLineEnd(byte)) continue;
        if (byte == '\r' || byte == '\n') {
            // A settled cursor already stands at the start of a new row.
            if (AtRowBoundary()) COLUMN = 0;
            else PutTerminalLineEnd();
            return true;
        }
        if (byte == BACKSPACE || byte == DELETE_CHARACTER) {
            int columns;
            if (TakeBackCharacter(line, &columns)) EraseOnScreen(columns);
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
