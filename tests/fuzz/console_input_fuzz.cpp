// libFuzzer target for the input side of the POSIX console: the terminal's
// line editor (keys, escape sequences, UTF-8 gathering, Backspace, the
// 254-byte limit, its echo) and the piped line reader, fed arbitrary bytes.
//
// It checks rules, not examples:
// - no entry holds more than 254 bytes;
// - the screen never gets a byte that can drive a terminal: no C0 control
//   but CR, LF, BS and BEL, no DEL, no C1 control (a byte 0x80..0x9F outside
//   a valid UTF-8 character, or U+0080..U+009F in UTF-8), and ESC only in
//   the editor's own cursor moves ESC [ n A and ESC [ n C;
// - every entry is what the keys leave after editing, as an independent
//   model of the rules in the README and scanlog(1) works it out;
// - after Enter, a terminal fed the screen bytes shows the prompt and the
//   entry in its shown form, nothing of what was erased, wrapped rows
//   included, and the cursor at the start of the next row (for lines with
//   no stray UTF-8 byte typed, which a terminal may join with later bytes);
// - each reader returns at the end of its input and then asks no more.
//
// Input: byte 0 picks the terminal's width (0, unknown, or 4..51 columns);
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
#include "terminal_io.h"
#include "terminal_line.h"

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

int NextPipedByte() { return NextKeyByte(false); }

// --- the rules, modelled apart from the program ---------------------------

enum KeyKind { CHARACTER, ENTER_CR, ENTER_LF, ERASE, IGNORED };
struct Key {
    KeyKind kind;
    std::string bytes;
};

// Bytes of a UTF-8 character by its first byte, as a keyboard sends it.
static size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

static bool Continues(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of a valid UTF-8 character at `at` (RFC 3629: no overlong form,
// no surrogate, nothing past U+10FFFF), or 0.
static size_t ValidCharacter(const std::string& s, size_t at) {
    unsigned char lead = (unsigned char)s[at];
    size_t length = SequenceLength(lead);
    if (length == 1 || at + length > s.size()) return 0;
    for (size_t k = 1; k < length; k++)
        if (!Continues((unsigned char)s[at + k])) return 0;
    unsigned char second = (unsigned char)s[at + 1];
    if (lead == 0xE0 && second < 0xA0) return 0;
    if (lead == 0xED && second > 0x9F) return 0;
    if (lead == 0xF0 && second < 0x90) return 0;
    if (lead == 0xF4 && second > 0x8F) return 0;
    return length;
}

// What the keys are: a byte that follows after a pause never belongs to the
// sequence or character before it.
static std::vector<Key> DecodeKeys() {
    std::vector<Key> keys;
    size_t n = KEYS.size();
    size_t i = 0;
    auto follows = [&](size_t at) { return at < n && !PAUSE_BEFORE[at]; };
    while (i < n) {
        unsigned char byte = KEYS[i++];
        if (byte == 0x1B) {
            // Cursor and function keys: ESC [ parameters final, ESC O final,
            // and the Linux console's ESC [ [ letter.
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
            keys.push_back({IGNORED, ""});
        } else if (byte == '\r') {
            keys.push_back({ENTER_CR, ""});
        } else if (byte == '\n') {
            keys.push_back({ENTER_LF, ""});
        } else if (byte == 0x08 || byte == 0x7F) {
            keys.push_back({ERASE, ""});
        } else if (byte == 0x1A) {
            keys.push_back({IGNORED, ""});
        } else {
            std::string character(1, (char)byte);
            size_t length = SequenceLength(byte);
            while (character.size() < length && follows(i) && Continues(KEYS[i]))
                character += (char)KEYS[i++];
            // Bytes that form no UTF-8 character are characters of one byte.
            if (ValidCharacter(character, 0) == character.size()) {
                keys.push_back({CHARACTER, character});
                continue;
            }
            for (char one : character) keys.push_back({CHARACTER, std::string(1, one)});
        }
    }
    return keys;
}

// Entries the keys make: Backspace takes back the last character; once a
// character does not fit, the line takes none until Backspace or Enter; an
// LF right after CR is the same Enter. A line still open at the end of
// input is never stored.
// A typed character that is a stray UTF-8 byte: a lead without all its
// continuation bytes, or a continuation byte on its own. Shown raw, it may
// join on the terminal with bytes after it into one character.
static bool IsStray(const std::string& character) {
    unsigned char first = (unsigned char)character[0];
    if (character.size() == 1) return (first >= 0xA0 && first <= 0xBF) || SequenceLength(first) > 1;
    return character.size() < SequenceLength(first);
}

// Lines whose echo the screen check looks at: no stray byte typed.
static std::vector<bool> PLAIN_LINES;

static std::vector<std::string> TypedEntries(const std::vector<Key>& keys) {
    std::vector<std::string> entries;
    std::vector<std::string> line;
    size_t size = 0;
    bool full = false;
    bool after_cr = false;
    bool plain = true;
    PLAIN_LINES.clear();
    for (const Key& key : keys) {
        bool was_cr = after_cr;
        after_cr = key.kind == ENTER_CR;
        if (key.kind == ENTER_LF && was_cr) continue;
        if (key.kind == CHARACTER && IsStray(key.bytes)) plain = false;
        if (key.kind == ENTER_CR || key.kind == ENTER_LF) {
            std::string entry;
            for (const std::string& character : line) entry += character;
            entries.push_back(entry);
            PLAIN_LINES.push_back(plain);
            plain = true;
            line.clear();
            size = 0;
            full = false;
        } else if (key.kind == ERASE) {
            if (!line.empty()) {
                size -= line.back().size();
                line.pop_back();
            }
            full = false;
        } else if (key.kind == CHARACTER && !full) {
            if (size + key.bytes.size() > (size_t)LINE_CAPACITY) {
                full = true;
            } else {
                line.push_back(key.bytes);
                size += key.bytes.size();
            }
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

// The screen: a terminal WIDTH columns wide (rows without end when 0) that
// takes UTF-8, one cell a character; after the last cell of a row the
// cursor waits there until the next character moves it on.
static std::vector<std::vector<std::string>> CELLS;
static size_t ROW, COL;
static bool WRAP_PENDING;
static size_t SHOWN_UP_TO;  // bytes of SCREEN the terminal has taken

static std::string& CellAt(size_t row, size_t col) {
    if (CELLS.size() <= row) CELLS.resize(row + 1);
    if (CELLS[row].size() <= col) CELLS[row].resize(col + 1, " ");
    return CELLS[row][col];
}

static void Print(const std::string& cell) {
    if (WRAP_PENDING) {
        ROW++;
        COL = 0;
        WRAP_PENDING = false;
    }
    CellAt(ROW, COL) = cell;
    if (WIDTH > 0 && COL + 1 == (size_t)WIDTH) WRAP_PENDING = true;
    else COL++;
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
        if (byte < 0x80) {
            Print(std::string(1, (char)byte));
            i++;
            continue;
        }
        size_t length = ValidCharacter(s, i);
        if (length == 0) {
            // The rest of a character may still be on its way.
            bool so_far = i + SequenceLength(byte) > s.size();
            for (size_t k = i + 1; so_far && k < s.size(); k++)
                so_far = Continues((unsigned char)s[k]);
            if (!all && so_far) break;
            if (byte <= 0x9F) Fail("a raw C1 control on the screen", around);
            Print(std::string(1, (char)byte));
            i++;
            continue;
        }
        if (length == 2 && byte == 0xC2 && (unsigned char)s[i + 1] <= 0x9F)
            Fail("a C1 control in UTF-8 on the screen", around);
        Print(s.substr(i, length));
        i += length;
    }
    SHOWN_UP_TO = i;
}

// The cells a text takes when shown: controls as ^X (C0, DEL) and M-^X
// (C1), a valid UTF-8 character or any other byte in one cell.
static std::vector<std::string> ShownCells(const std::string& text) {
    std::vector<std::string> cells;
    size_t at = 0;
    while (at < text.size()) {
        unsigned char code = (unsigned char)text[at];
        size_t length = ValidCharacter(text, at);
        if (length == 2 && code == 0xC2 && (unsigned char)text[at + 1] <= 0x9F) {
            code = (unsigned char)text[at + 1];
        } else if (length > 1) {
            cells.push_back(text.substr(at, length));
            at += length;
            continue;
        }
        at += length > 1 ? length : 1;
        if (code >= 0x80 && code <= 0x9F) {
            cells.push_back("M");
            cells.push_back("-");
            code = (unsigned char)(code - 0x80);
        }
        if (code < 0x20 || code == 0x7F) {
            cells.push_back("^");
            code = (unsigned char)(code ^ 0x40);
        }
        cells.push_back(std::string(1, (char)code));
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
// and nothing of what was erased, and the cursor stands at the start of the
// row below them.
static void CheckEcho(const std::string& entry) {
    TakeScreen(false);
    std::vector<std::string> expected = ShownCells("Kod: " + entry);
    size_t width = WIDTH > 0 ? (size_t)WIDTH : (size_t)-1;
    size_t end = START_COL + expected.size();
    for (size_t k = 0; k < expected.size(); k++) {
        size_t at = START_COL + k;
        const std::string& cell = CellAt(START_ROW + at / width, at % width);
        if (cell != expected[k])
            Fail("the screen does not show the entry after the prompt",
                 "cell " + std::to_string(k) + ": " + cell);
    }
    for (size_t row = START_ROW; row < CELLS.size(); row++)
        for (size_t col = 0; col < CELLS[row].size(); col++) {
            size_t at = WIDTH > 0 ? (row - START_ROW) * width + col : col;
            bool after = row > START_ROW || col >= START_COL;
            if (after && at >= end && CELLS[row][col] != " ")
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
              std::to_string(expected.size())).c_str(), "");
}

// One session as main runs it: prompt, line, confirmation, until the
// input ends; the entries it got.
static std::vector<std::string> Session(const char* session, bool (*read_line)(Text&),
                                        bool piped) {
    Start(session, read_line);
    std::vector<std::string> got;
    for (;;) {
        MarkPromptStart();
        Put("Kod: ");
        Text line;
        if (!read_line(line)) break;
        if (line.length > LINE_CAPACITY) Fail("an entry over 254 bytes", "");
        got.emplace_back(line.bytes, (size_t)line.length);
        if (!piped && got.size() <= PLAIN_LINES.size() && PLAIN_LINES[got.size() - 1])
            CheckEcho(got.back());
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
    // Down to one column: a shown form may span several rows.
    WIDTH = data[0] < 64 ? 0 : 1 + (data[0] - 64) % 51;
    KEYS.clear();
    PAUSE_BEFORE.clear();
    for (size_t at = 1; at < size; at += 9) {
        unsigned char pauses = data[at];
        for (size_t k = 0; k < 8 && at + 1 + k < size; k++) {
            KEYS.push_back(data[at + 1 + k]);
            PAUSE_BEFORE.push_back((pauses >> k) & 1);
        }
    }
    std::vector<std::string> typed = TypedEntries(DecodeKeys());
    Compare(Session("terminal", ReadTerminalLine, false), typed);
    Compare(Session("piped", ReadPipedLine, true), PipedEntries());
    return 0;
}
