// libFuzzer target for the input side of the POSIX console: the terminal's
// line editor (keys, escape sequences, UTF-8 gathering, Backspace, the
// 254-byte limit, its echo) and the piped line reader, fed arbitrary bytes,
// on a UTF-8 terminal or an 8-bit one.
//
// It checks rules, not examples:
// - no entry holds more than 254 bytes;
// - the screen never gets a byte that can drive a terminal: no C0 control
//   but CR, LF, BS and BEL, no DEL, no C1 control (raw or U+0080..U+009F in
//   UTF-8), no byte a UTF-8 terminal cannot read, and ESC only in the
//   editor's own cursor moves ESC [ n A and ESC [ n C;
// - every entry is what the keys leave after editing, as an independent
//   model of the rules in the README and scanlog(1) works it out;
// - after Enter, a terminal fed the screen bytes, with the columns of its
//   character set (wide characters two, combining marks none and on the
//   cell before, a wide character that does not fit moved to the next
//   row), shows the prompt and the entry in its shown form, nothing of what
//   was erased, wrapped rows included, and the cursor at the start of the
//   next row: the row reads as the stored bytes do;
// - each reader returns at the end of its input and then asks no more.
//
// Input: byte 0 picks the character set (bit 7: 8-bit, else UTF-8) and the
// terminal's width (0, unknown, or 2..52 columns; 1..51 on an 8-bit one);
// then groups of a pause byte and up to 8 key bytes, bit k of the pause
// byte meaning that the editor's follow-up wait runs out before key k of
// the group comes (a lone Esc, a sequence cut short). The piped reader gets
// the same key bytes as one stream.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "line_input.h"
#include "terminal_editor_posix.h"
#include "terminal_io_posix.h"

// --- the console, played by the fuzzer ------------------------------------

static std::vector<unsigned char> KEYS;
static std::vector<bool> PAUSE_BEFORE;  // per key byte, as the input gives them
// What the console reads now: the keys, or the line that sets the editor's
// state back (it lasts from one input to the next, as from line to line).
static std::vector<unsigned char> FEED;
static std::vector<bool> PAUSE_LEFT;  // the feed's pauses, cleared as each byte comes
static size_t KEYS_AT;
static bool CAN_GIVE_BACK;
static int WIDTH;
static long CALLS_LEFT;      // a reader that asks for ever without ending
static int CALLS_AFTER_END;  // asked again after it was told of the end
static std::string SCREEN;
static const char* SESSION;

static void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "\n%s session: %s\n", SESSION, what);
    for (char byte : detail) fprintf(stderr, "%02x ", (unsigned char)byte);
    fprintf(stderr, "\n");
    abort();
}

static int NextKeyByte(bool timed) {
    if (--CALLS_LEFT < 0) Fail("the reader keeps asking for bytes", "");
    CAN_GIVE_BACK = false;
    if (KEYS_AT == FEED.size()) {
        if (++CALLS_AFTER_END > 4) Fail("the reader asks again and again after the end", "");
        return END_OF_KEYS;
    }
    // Nothing arrives within a timed wait while the pause lasts; a wait
    // without end outlasts it.
    if (timed && PAUSE_LEFT[KEYS_AT]) return NO_KEY_BYTE;
    PAUSE_LEFT[KEYS_AT] = false;
    CAN_GIVE_BACK = true;
    return FEED[KEYS_AT++];
}

int NextTerminalByte(int wait_ms) { return NextKeyByte(wait_ms >= 0); }

void GiveBackTerminalByte() {
    if (!CAN_GIVE_BACK) Fail("gave back a byte it had not just taken", "");
    CAN_GIVE_BACK = false;
    KEYS_AT--;
}

void PutScreenBytes(const char* bytes, int count) {
    if (count < 0) Fail("negative count to the screen", "");
    SCREEN.append(bytes, (size_t)count);
}

int TerminalWidth() { return WIDTH; }
// The editor's waits are played by the pauses above, not timed.
unsigned MillisecondsNow() { return 0; }

static CharacterSet CHARACTERS;

// The terminal's table of columns, which the editor asks and the screen
// below keeps to: combining marks, wide ranges, and one code it does not
// know.
int CharacterColumns(unsigned long code) {
    if ((code >= 0x300 && code <= 0x36F) || (code >= 0x20D0 && code <= 0x20FF)) return 0;
    if ((code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
        (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
        (code >= 0xFF00 && code <= 0xFF60) || (code >= 0x1F300 && code <= 0x1F64F) ||
        (code >= 0x20000 && code <= 0x3FFFD))
        return 2;
    if (code == 0xE000) return -1;
    return 1;
}

// Piped input, a byte a read, as a pipe may bring it.
static PipedInput PIPED;

static bool ReadPipedLine(Text& line) {
    static TypedLine typed;
    for (;;) {
        PipedLine got = TakePipedLine(PIPED, typed);
        if (got == PIPED_LINE) line = typed.text;
        if (got != PIPED_BYTES_WANTED) return got == PIPED_LINE;
        int byte = NextKeyByte(false);
        PIPED.bytes[0] = (char)byte;
        TakePipedBytes(PIPED, byte < 0 ? 0 : 1);
    }
}

// --- the rules, modelled apart from the program ---------------------------

// Bytes of a UTF-8 character by its first byte, as a keyboard sends it.
static size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

static bool Continues(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// True when `s` is the start of a valid UTF-8 character, whole or not
// (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF).
static bool ValidPrefix(const std::string& s) {
    unsigned char lead = (unsigned char)s[0];
    size_t length = SequenceLength(lead);
    if (length == 1 || s.size() > length) return s.size() == 1 && length == 1;
    for (size_t k = 1; k < s.size(); k++)
        if (!Continues((unsigned char)s[k])) return false;
    if (s.size() < 2) return true;
    unsigned char second = (unsigned char)s[1];
    return !((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
             (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F));
}

// Length of a valid UTF-8 character at `at`, or 0.
static size_t ValidCharacter(const std::string& s, size_t at) {
    size_t length = SequenceLength((unsigned char)s[at]);
    if (length == 1 || at + length > s.size()) return 0;
    return ValidPrefix(s.substr(at, length)) ? length : 0;
}

static unsigned long CodeOf(const std::string& s, size_t at, size_t length) {
    static const unsigned char BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned long code = (unsigned char)s[at] & BITS[length];
    for (size_t k = 1; k < length; k++) code = code << 6 | ((unsigned char)s[at + k] & 0x3F);
    return code;
}

// Unicode's default ignorable characters, which no terminal draws; the
// variation selectors among them.
static bool Ignorable(unsigned long code) {
    return code == 0xAD || code == 0x34F || code == 0x61C || (code >= 0x115F && code <= 0x1160) ||
           (code >= 0x17B4 && code <= 0x17B5) || (code >= 0x180B && code <= 0x180F) ||
           (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x206F) || code == 0x3164 ||
           (code >= 0xFE00 && code <= 0xFE0F) || code == 0xFEFF || code == 0xFFA0 ||
           (code >= 0xFFF0 && code <= 0xFFF8) || (code >= 0x1BCA0 && code <= 0x1BCA3) ||
           (code >= 0x1D173 && code <= 0x1D17A) || (code >= 0xE0000 && code <= 0xE0FFF);
}

static bool Selector(unsigned long code) {
    return (code >= 0xFE00 && code <= 0xFE0F) || (code >= 0xE0100 && code <= 0xE01EF) ||
           (code >= 0x180B && code <= 0x180D) || code == 0x180F;
}

// Columns of one character the line holds: its shown form's, a valid
// character's as the terminal's table says.
static int ColumnsOf(const std::string& character) {
    unsigned char first = (unsigned char)character[0];
    if (character.size() == 1) {
        if (first < 0x20 || first == 0x7F) return 2;
        if (first >= 0x80 && first <= 0x9F) return 4;
        return 1;
    }
    if (first == 0xC2 && (unsigned char)character[1] <= 0x9F) return 4;
    unsigned long code = CodeOf(character, 0, character.size());
    // Shown as <U+XXXX>; a selector, drawn with its character, as the table says.
    if (Ignorable(code) && !Selector(code)) return code > 0xFFFF ? 9 : 8;
    int columns = CharacterColumns(code);
    return columns < 0 ? 1 : columns;
}

// The line as the rules of the README and scanlog(1) keep it: characters,
// newest last; once one did not fit, none until Backspace or Enter.
struct ModelLine {
    std::vector<std::string> characters;
    size_t size;
    bool full;
};

// A character that takes no column goes with the one before it.
static void AddCharacter(ModelLine& line, const std::string& character) {
    if (line.full) return;
    if (line.size + character.size() > (size_t)LINE_CAPACITY) {
        line.full = true;
        return;
    }
    line.size += character.size();
    if (ColumnsOf(character) == 0 && !line.characters.empty()) line.characters.back() += character;
    else line.characters.push_back(character);
}

// In UTF-8, the bytes at the line's end that a pause or Backspace cut off a
// character are joined again by the byte that continues them.
static std::string CutCharacter(ModelLine& line, unsigned char byte) {
    if (line.full) return "";
    std::string tail;
    for (size_t k = 1; k <= 3 && k <= line.characters.size(); k++) {
        const std::string& character = line.characters[line.characters.size() - k];
        if (character.size() != 1) break;
        tail = character + tail;
        if (SequenceLength((unsigned char)tail[0]) > 1 && ValidPrefix(tail + (char)byte)) {
            for (size_t n = 0; n < k; n++) line.characters.pop_back();
            line.size -= k;
            return tail;
        }
    }
    return "";
}

static bool AfterPause(size_t at) { return at < KEYS.size() && PAUSE_BEFORE[at]; }

// A character key at KEYS[*at], as the rules take it: one byte on an 8-bit
// terminal; in UTF-8 the bytes that continue it up to a pause, a whole
// character, or else bytes of their own.
static void TypeCharacter(ModelLine& line, size_t* at) {
    unsigned char byte = KEYS[(*at)++];
    if (CHARACTERS == SINGLE_BYTE_CHARACTERS) {
        AddCharacter(line, std::string(1, (char)byte));
        return;
    }
    std::string cut = CutCharacter(line, byte);
    std::string character = cut + (char)byte;
    while (character.size() < SequenceLength((unsigned char)character[0]) && *at < KEYS.size() &&
           !AfterPause(*at) && ValidPrefix(character + (char)KEYS[*at]))
        character += (char)KEYS[(*at)++];
    bool whole = character.size() > 1 && ValidCharacter(character, 0) == character.size();
    // Bytes kept before the cut stay kept where the whole would not fit.
    bool fits = cut.empty() || line.size + character.size() <= (size_t)LINE_CAPACITY;
    if (whole && fits) {
        AddCharacter(line, character);
        return;
    }
    for (char one : character) AddCharacter(line, std::string(1, one));
}

// Cursor and function keys: ESC [ parameters final, ESC O final, and the
// Linux console's ESC [ [ letter; a byte after a pause never belongs to it.
static void SkipEscapeSequence(size_t* at) {
    auto follows = [&](size_t k) { return k < KEYS.size() && !PAUSE_BEFORE[k]; };
    size_t i = *at;
    if (follows(i) && (KEYS[i] == '[' || KEYS[i] == 'O')) {
        unsigned char intro = KEYS[i++];
        bool first = true;
        while (follows(i)) {
            unsigned char next = KEYS[i];
            if (first && intro == '[' && next == '[') {
                i++;
                first = false;
                continue;
            }
            first = false;
            if (next >= 0x40 && next <= 0x7E) {
                i++;
                break;
            }
            if (next >= 0x20 && next <= 0x3F) {
                i++;
                continue;
            }
            break;  // a key of its own
        }
    }
    *at = i;
}

// Entries the keys make: Backspace takes back the last character; an LF
// right after CR is the same Enter. A line still open at the end of input
// is never stored.
static std::vector<std::string> TypedEntries() {
    std::vector<std::string> entries;
    ModelLine line = {{}, 0, false};
    bool after_cr = false;
    size_t at = 0;
    while (at < KEYS.size()) {
        unsigned char byte = KEYS[at];
        bool was_cr = after_cr;
        after_cr = byte == '\r';
        if (byte == '\n' && was_cr) {
            at++;
            continue;
        }
        if (byte == '\r' || byte == '\n') {
            std::string entry;
            for (const std::string& character : line.characters) entry += character;
            entries.push_back(entry);
            line = {{}, 0, false};
            at++;
        } else if (byte == 0x08 || byte == 0x7F) {
            if (!line.characters.empty()) {
                line.size -= line.characters.back().size();
                line.characters.pop_back();
            }
            line.full = false;
            at++;
        } else if (byte == 0x1B) {
            at++;
            SkipEscapeSequence(&at);
        } else if (byte == 0x1A) {
            at++;
        } else {
            TypeCharacter(line, &at);
        }
    }
    return entries;
}

// A piped line keeps its first 254 bytes, cut at a whole character (a
// valid UTF-8 one, or else a byte), with byte 26 dropped; CR, LF and CR LF
// end it.
static std::string PipedEntry(const std::string& raw) {
    std::string kept;
    for (char byte : raw)
        if (byte != 0x1A) kept += byte;
    std::string entry;
    size_t at = 0;
    while (at < kept.size()) {
        size_t length = ValidCharacter(kept, at);
        if (length == 0) length = 1;
        if (entry.size() + length > (size_t)LINE_CAPACITY) break;
        entry.append(kept, at, length);
        at += length;
    }
    return entry;
}

static std::vector<std::string> PipedEntries() {
    std::vector<std::string> entries;
    std::string raw;
    bool open = false;
    bool after_cr = false;
    for (unsigned char byte : KEYS) {
        bool was_cr = after_cr;
        after_cr = byte == '\r';
        if (byte == '\n' && was_cr) continue;
        if (byte == '\r' || byte == '\n') {
            entries.push_back(PipedEntry(raw));
            raw.clear();
            open = false;
        } else {
            raw += (char)byte;
            open = true;
        }
    }
    if (open) entries.push_back(PipedEntry(raw));
    return entries;
}

// --- what the screen may get ----------------------------------------------

// The screen: a terminal WIDTH columns wide (rows without end when 0) of
// the character set chosen; after the last cell of a row the cursor waits
// there until the next character moves it on. A wide character takes its
// cell and an empty one after it ("").
static std::vector<std::vector<std::string>> CELLS;
static size_t ROW, COL;
static bool WRAP_PENDING;
static size_t SHOWN_UP_TO;  // bytes of SCREEN the terminal has taken

static std::string& CellAt(size_t row, size_t col) {
    if (CELLS.size() <= row) CELLS.resize(row + 1);
    if (CELLS[row].size() <= col) CELLS[row].resize(col + 1, " ");
    return CELLS[row][col];
}

static void NextRow() {
    ROW++;
    COL = 0;
    WRAP_PENDING = false;
}

static void Print(const std::string& cell, int columns, const std::string& around) {
    if (columns == 0) {
        // On the cell before the cursor, or the last one of a full row.
        if (!WRAP_PENDING && COL == 0) Fail("a combining mark at the start of a row", around);
        size_t before = WRAP_PENDING ? COL : COL - 1;
        // A wide character's second cell is the character's too.
        if (CellAt(ROW, before).empty() && before > 0) before--;
        CellAt(ROW, before) += cell;
        return;
    }
    if (WRAP_PENDING) NextRow();
    if (columns == 2 && WIDTH > 0 && COL + 1 == (size_t)WIDTH) NextRow();
    CellAt(ROW, COL) = cell;
    if (columns == 2) CellAt(ROW, COL + 1) = "";
    size_t after = COL + (size_t)columns;
    if (WIDTH > 0 && after >= (size_t)WIDTH) {
        COL = (size_t)WIDTH - 1;
        WRAP_PENDING = true;
    } else {
        COL = after;
    }
}

// Checks each byte the terminal takes and shows it; `all` at the end, when
// a character cut short by the end of what was written counts as broken.
static void TakeScreen(bool all) {
    const std::string& s = SCREEN;
    size_t i = SHOWN_UP_TO;
    while (i < s.size()) {
        unsigned char byte = (unsigned char)s[i];
        std::string around = s.substr(i < 8 ? 0 : i - 8, 24);
        if (byte == 0x1B) {
            size_t at = i + 1;
            if (at < s.size() && s[at] == '[') {
                size_t digits = ++at;
                size_t count = 0;
                while (at < s.size() && s[at] >= '0' && s[at] <= '9')
                    count = count * 10 + (size_t)(s[at++] - '0');
                // Erase below: the rest of the row and every row under it.
                if (at == digits && at < s.size() && s[at] == 'J') {
                    if (CELLS.size() > ROW) {
                        CELLS.resize(ROW + 1);
                        if (CELLS[ROW].size() > COL) CELLS[ROW].resize(COL);
                    }
                    i = at + 1;
                    continue;
                }
                if (at > digits && at < s.size() && (s[at] == 'A' || s[at] == 'C')) {
                    if (s[at] == 'A') ROW = ROW >= count ? ROW - count : 0;
                    else if (WIDTH > 0 && COL + count >= (size_t)WIDTH) COL = (size_t)WIDTH - 1;
                    else COL += count;
                    WRAP_PENDING = false;
                    i = at + 1;
                    continue;
                }
            }
            Fail("ESC on the screen that is not a cursor move", around);
        }
        if (byte < 0x20) {
            if (byte == '\r') {
                COL = 0;
            } else if (byte == '\n') {
                ROW++;
            } else if (byte == '\b') {
                if (COL > 0) COL--;
            } else if (byte != '\a') {
                Fail("a C0 control on the screen", around);
            }
            if (byte != '\a') WRAP_PENDING = false;
            i++;
            continue;
        }
        if (byte == 0x7F) Fail("DEL on the screen", around);
        if (byte < 0x80 || CHARACTERS == SINGLE_BYTE_CHARACTERS) {
            if (byte >= 0x80 && byte <= 0x9F) Fail("a raw C1 control on the screen", around);
            Print(std::string(1, (char)byte), 1, around);
            i++;
            continue;
        }
        size_t length = ValidCharacter(s, i);
        if (length == 0) {
            // The rest of a character may still be on its way.
            if (!all && ValidPrefix(s.substr(i))) break;
            Fail("a byte a UTF-8 terminal cannot read on the screen", around);
        }
        if (length == 2 && byte == 0xC2 && (unsigned char)s[i + 1] <= 0x9F)
            Fail("a C1 control in UTF-8 on the screen", around);
        Print(s.substr(i, length), ColumnsOf(s.substr(i, length)), around);
        i += length;
    }
    SHOWN_UP_TO = i;
}

struct ShownCell {
    std::string cell;
    int columns;
};

// The cells a text takes when shown: controls as ^X (C0, DEL) and M-^X
// (C1), a byte that is no UTF-8 as U+FFFD, a character that draws nothing
// as <U+XXXX> (a variation selector after a character drawn as it is goes
// with it), a character in the columns the terminal gives it, a combining
// mark on the cell before.
static std::vector<ShownCell> ShownCells(const std::string& text) {
    std::vector<ShownCell> cells;
    size_t at = 0;
    bool after_base = false;
    while (at < text.size()) {
        unsigned char code = (unsigned char)text[at];
        size_t length = CHARACTERS == UTF8_CHARACTERS ? ValidCharacter(text, at) : 0;
        bool was_after_base = after_base;
        after_base = false;
        if (length == 2 && code == 0xC2 && (unsigned char)text[at + 1] <= 0x9F) {
            code = (unsigned char)text[at + 1];
        } else if (length > 1) {
            std::string character = text.substr(at, length);
            unsigned long point = CodeOf(text, at, length);
            at += length;
            if (Ignorable(point) && !(was_after_base && Selector(point))) {
                char form[16];
                snprintf(form, sizeof form, "<U+%04lX>", point);
                for (const char* c = form; *c != 0; c++) cells.push_back({std::string(1, *c), 1});
                continue;
            }
            int columns = ColumnsOf(character);
            after_base = columns > 0;
            if (columns == 0 && !cells.empty()) cells.back().cell += character;
            else cells.push_back({character, columns});
            continue;
        }
        at += length > 1 ? length : 1;
        if (code >= 0xA0) {
            bool raw = CHARACTERS == SINGLE_BYTE_CHARACTERS;
            cells.push_back({raw ? std::string(1, (char)code) : "\xef\xbf\xbd", 1});
            continue;
        }
        if (code >= 0x80) {
            cells.push_back({"M", 1});
            cells.push_back({"-", 1});
            code = (unsigned char)(code - 0x80);
        }
        if (code < 0x20 || code == 0x7F) {
            cells.push_back({"^", 1});
            code = (unsigned char)(code ^ 0x40);
        }
        cells.push_back({std::string(1, (char)code), 1});
    }
    return cells;
}

static size_t START_ROW, START_COL;  // where this line's prompt begins

static void MarkPromptStart() {
    TakeScreen(false);
    START_ROW = WRAP_PENDING ? ROW + 1 : ROW;
    START_COL = WRAP_PENDING ? 0 : COL;
}

// After Enter: from the prompt on, the screen shows the prompt and the entry
// and nothing of what was erased, a wide character that did not fit at a
// row's end on the next row, and the cursor at the start of the row below.
static void CheckEcho(const std::string& entry) {
    TakeScreen(false);
    std::vector<ShownCell> expected = ShownCells("Kod: " + entry);
    size_t width = WIDTH > 0 ? (size_t)WIDTH : (size_t)-1;
    size_t at = START_COL;
    std::vector<bool> taken;
    auto check = [&](const std::string& cell, size_t k) {
        const std::string& shown = CellAt(START_ROW + at / width, at % width);
        if (shown != cell)
            Fail("the screen does not show the entry after the prompt",
                 "cell " + std::to_string(k) + ": " + shown + " for " + cell);
        at++;
    };
    for (size_t k = 0; k < expected.size(); k++) {
        if (expected[k].columns == 2 && at % width == width - 1) check(" ", k);
        check(expected[k].cell, k);
        if (expected[k].columns == 2) check("", k);
    }
    size_t end = at;
    for (size_t row = START_ROW; row < CELLS.size(); row++)
        for (size_t col = 0; col < CELLS[row].size(); col++) {
            size_t cell = WIDTH > 0 ? (row - START_ROW) * width + col : col;
            bool after = row > START_ROW || col >= START_COL;
            if (after && cell >= end && CELLS[row][col] != " ")
                Fail("the screen keeps a character that was erased", CELLS[row][col]);
        }
    size_t below = START_ROW + (WIDTH > 0 ? (end + width - 1) / width : 1);
    if (COL != 0 || WRAP_PENDING || ROW != below)
        Fail("the cursor is not at the start of the row below the entry",
             std::to_string(ROW) + "," + std::to_string(COL) + " for " + std::to_string(below));
}

// --- the sessions -----------------------------------------------------------

static void Feed(const std::vector<unsigned char>& bytes, const std::vector<bool>& pauses) {
    FEED = bytes;
    PAUSE_LEFT = pauses;
    KEYS_AT = 0;
    CAN_GIVE_BACK = false;
    CALLS_LEFT = 8 * (long)bytes.size() + 64;
    CALLS_AFTER_END = 0;
}

// A line "a" LF first: no CR just before, an empty line, column 0.
static void Start(const char* session, bool (*read_line)(Text&)) {
    SESSION = session;
    PIPED = PipedInput();
    Feed({'a', '\n'}, {false, false});
    Text line;
    if (!read_line(line) || line.length != 1) Fail("the line that starts a session failed", "");
    PutTerminalLineEnd();
    Feed(KEYS, PAUSE_BEFORE);
    SCREEN.clear();
    CELLS.clear();
    ROW = COL = 0;
    WRAP_PENDING = false;
    SHOWN_UP_TO = 0;
}

static bool ReadKeyboardLine(Text& line) {
    static TypedLine typed;
    static LineEnd end;
    bool read = ReadTerminalLine(typed, end, -1) == LINE_READ;
    line = typed.text;
    return read;
}

static void Put(const char* literal) { PutTerminalText(literal, (int)strlen(literal)); }

// What main and the console show around each entry.
static void Confirm(const Text& line) {
    Put("10:15:03 ");
    if (line.length == 0) return;
    Put("zapsano ");
    PutTerminalText(line.bytes, line.length);
    Put(" do 05-03-2014.txt");
    PutTerminalLineEnd();
}

static void Compare(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    size_t common = got.size() < expected.size() ? got.size() : expected.size();
    for (size_t k = 0; k < common; k++)
        if (got[k] != expected[k])
            Fail(("entry " + std::to_string(k) + " is not what the keys left; expected").c_str(),
                 expected[k] + "  <- expected | got ->  " + got[k]);
    if (got.size() != expected.size())
        Fail(("got " + std::to_string(got.size()) + " entries, expected " +
              std::to_string(expected.size()))
                 .c_str(),
             "");
}

// One session as main runs it: prompt, line, confirmation, until the
// input ends; the entries it got.
static std::vector<std::string> Session(const char* session, bool (*read_line)(Text&), bool piped) {
    Start(session, read_line);
    std::vector<std::string> got;
    for (;;) {
        MarkPromptStart();
        Put("Kod: ");
        Text line;
        if (!read_line(line)) break;
        if (line.length > LINE_CAPACITY) Fail("an entry over 254 bytes", "");
        got.emplace_back(line.bytes, (size_t)line.length);
        if (!piped) CheckEcho(got.back());
        // The transcript of piped input shows each line after the prompt.
        if (piped) {
            PutTerminalText(line.bytes, line.length);
            PutTerminalLineEnd();
        }
        Confirm(line);
    }
    if (KEYS_AT != KEYS.size()) Fail("ended before the end of the input", "");
    TakeScreen(true);
    return got;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Down to one column: a shown form may span several rows; two on a
    // UTF-8 terminal, which puts no wide character on one.
    CHARACTERS = data[0] & 0x80 ? SINGLE_BYTE_CHARACTERS : UTF8_CHARACTERS;
    UseCharacterSet(CHARACTERS);
    int picked = data[0] & 0x7F;
    WIDTH = picked < 32 ? 0 : 1 + (picked - 32) % 51 + (CHARACTERS == UTF8_CHARACTERS);
    KEYS.clear();
    PAUSE_BEFORE.clear();
    for (size_t at = 1; at < size; at += 9) {
        unsigned char pauses = data[at];
        for (size_t k = 0; k < 8 && at + 1 + k < size; k++) {
            KEYS.push_back(data[at + 1 + k]);
            PAUSE_BEFORE.push_back((pauses >> k) & 1);
        }
    }
    std::vector<std::string> typed = TypedEntries();
    Compare(Session("terminal", ReadKeyboardLine, false), typed);
    Compare(Session("piped", ReadPipedLine, true), PipedEntries());
    return 0;
}
