// The terminal's line editor, fed keys from a string and showing into one.
#include "terminal_editor_posix.h"
#include "line_input.h"
#include "terminal_io_posix.h"

#include <string>
#include <vector>

#include "test_clock.h"

#include <gtest/gtest.h>

const size_t NEVER = std::string::npos;
static int WIDTH;  // 0: a screen that does not wrap
static std::string KEYS;
static size_t KEYS_AT;
// The typist pauses once, longer than any follow-up wait, before this key.
static size_t PAUSE_AT;
// The program is stopped and continued once, before this key.
static size_t CONTINUED_AT;
// The waits asked for, in milliseconds.
static std::vector<int> WAITS;
// The window gets this width once, before this key, 3 s into the wait.
static size_t RESIZED_AT = std::string::npos;
static int RESIZED_WIDTH;
static std::string SHOWN;
static LineEnd KEY_END;
// Reads after the last key: a terminal that hung up answers each with
// END_OF_KEYS, which must end the input, not be read as a key.
static int READS_PAST_END;

int NextTerminalByte(int wait_ms) {
    WAITS.push_back(wait_ms);
    if (KEYS_AT == CONTINUED_AT) {
        CONTINUED_AT = NEVER;
        return SCREEN_TAKEN;
    }
    if (KEYS_AT == RESIZED_AT) {
        RESIZED_AT = NEVER;
        WIDTH = RESIZED_WIDTH;
        AdvanceTestClock(3000);
        return SCREEN_RESIZED;
    }
    // A spinning reader gets an Enter in the end, so that the case ends.
    if (KEYS_AT == KEYS.size()) return ++READS_PAST_END > 100 ? '\r' : END_OF_KEYS;
    if (KEYS_AT == PAUSE_AT && wait_ms >= 0) {
        PAUSE_AT = NEVER;
        return NO_KEY_BYTE;
    }
    return (unsigned char)KEYS[KEYS_AT++];
}
void GiveBackTerminalByte() { KEYS_AT--; }
void PutScreenBytes(const char* bytes, int count) { SHOWN.append(bytes, (size_t)count); }
int TerminalWidth() { return WIDTH; }
// The columns of the characters these cases type, as wcwidth gives them.
int CharacterColumns(unsigned long code) {
    if ((code >= 0x300 && code <= 0x36F) || (code >= 0x200B && code <= 0x200F)) return 0;
    if (code >= 0xFE00 && code <= 0xFE0F) return 0;
    if ((code >= 0x4E00 && code <= 0x9FFF) || (code >= 0x1F300 && code <= 0x1F64F)) return 2;
    return 1;
}

const std::string REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD

static std::string PROMPT = "Kod: ";

// The keys, after the prompt on a row of its own.
static void StartKeys(const std::string& keys, size_t pause_at, size_t continued_at) {
    KEYS = keys;
    KEYS_AT = 0;
    PAUSE_AT = pause_at;
    CONTINUED_AT = continued_at;
    READS_PAST_END = 0;
    PutTerminalLineEnd();
    PutTerminalText(PROMPT.data(), (int)PROMPT.size());
    SHOWN.clear();
}

// The entry the keys make, and what the screen got meanwhile.
static std::string Typed(const std::string& keys, std::string* shown, size_t pause_at = NEVER,
                         size_t continued_at = NEVER) {
    StartKeys(keys, pause_at, continued_at);
    TypedLine line;
    EXPECT_EQ(ReadTerminalLine(line, KEY_END, -1), LINE_READ) << keys;
    *shown = SHOWN;
    return std::string(line.text.bytes, (size_t)line.text.length);
}

// Shown erase of n columns on a screen that does not wrap.
static std::string Erased(int columns) {
    std::string back(columns, '\b');
    return back + std::string(columns, ' ') + back;
}

TEST(TerminalLine, ControlsNeverReachTheTerminalRawAndAreStoredAsTyped) {
    const struct {
        std::string keys;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"X\x9b"
         "2JY\r",
         "X\x9b"
         "2JY",
         "XM-^[2JY\r\n"},
        {"\xc2\x9b"
         "2J\r",
         "\xc2\x9b"
         "2J",
         "M-^[2J\r\n"},  // U+009B in UTF-8
        {"\x80\x9f\r", "\x80\x9f", "M-^@M-^_\r\n"},
        {"\xc2\x85\r", "\xc2\x85", "M-^E\r\n"},  // NEL
        {"\xc2\xa0\xe2\x80\x9b\r", "\xc2\xa0\xe2\x80\x9b", "\xc2\xa0\xe2\x80\x9b\r\n"},
        {"01\x1d"
         "2\r",
         "01\x1d"
         "2",
         "01^]2\r\n"},
        // Overlong, surrogate and past U+10FFFF: no character, so their
        // bytes 0x80..0x9F are C1 controls to a loose decoder.
        {"\xe0\x82\x85\r", "\xe0\x82\x85", REPLACEMENT + "M-^BM-^E\r\n"},
        {"\xed\xb1\x99\r", "\xed\xb1\x99", REPLACEMENT + REPLACEMENT + "M-^Y\r\n"},
        {"\xf0\x8f\x98\x80\r", "\xf0\x8f\x98\x80", REPLACEMENT + "M-^OM-^XM-^@\r\n"},
        {"\xf4\x9f\xac\x80\r", "\xf4\x9f\xac\x80", REPLACEMENT + "M-^_" + REPLACEMENT + "M-^@\r\n"},
        // Backspace takes back the whole shown form.
        {"A\x9b\b\r", "A", "AM-^[" + Erased(4) + "\r\n"},
        {"A\xc2\x9b\x7f\r", "A", "AM-^[" + Erased(4) + "\r\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown), c.stored) << c.keys;
        EXPECT_EQ(shown, c.shown) << c.keys;
    }
}

TEST(TerminalLine, OnceACharacterDoesNotFitTheLineIsFullUntilBackspace) {
    const std::string a252(252, 'a');
    const std::string y252(252, 'y');
    const std::string y253 = y252 + "y";
    const struct {
        std::string keys;
        std::string stored;
        std::string shown;
    } cases[] = {
        {a252 + "\xe2\x82\xac"
                "bc\r",
         a252, a252},
        {y253 + "\xc3\xa9z\r", y253, y253},
        {y253 + "\xc3\xa9z\bw\r", y252 + "w", y253 + Erased(1) + "w"},
        {y253 + "\xc3\xa9\b\xc3\xa9\r", y252 + "\xc3\xa9", y253 + Erased(1) + "\xc3\xa9"},
        {std::string(260, 'x') + "\r", std::string(254, 'x'), std::string(254, 'x')},
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown), c.stored) << c.keys.substr(250);
        EXPECT_EQ(shown, c.shown + "\r\n") << c.keys.substr(250);
    }
}

// A reader or a remote terminal may pause inside a character.
TEST(TerminalLine, APauseInsideACharacterLosesNoByte) {
    const struct {
        std::string keys;
        size_t pause_at;
    } cases[] = {
        {"\xe2\x82\xac\r", 2},
        {"\xe6\x8f\x67\r", 2},
        {"\xf0\x9f\x98\x80\r", 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown, c.pause_at), c.keys.substr(0, c.keys.size() - 1)) << c.keys;
    }
}

// Backspace over a character whose shown form spans three rows of a narrow
// window: the cursor goes back to where it began, not one row too low.
TEST(TerminalLine, EraseOfAFormWiderThanARowEndsWhereItBegan) {
    WIDTH = 2;
    PROMPT = "";
    std::string shown;
    EXPECT_EQ(Typed("a\xc2\x9b\b\r", &shown), "a");
    WIDTH = 0;
    PROMPT = "Kod: ";
    EXPECT_EQ(shown,
              "aM-^["
              "\r\x1b[2A\x1b[1C"
              "    "
              "\r\x1b[2A\x1b[1C"
              "\r\n");
}

// A UTF-8 terminal: bytes that begin a character and then break it are
// characters of their own, each shown as U+FFFD, whether the byte that
// breaks it comes at once or after a pause; bytes a pause or Backspace cut
// are joined again by the byte that continues them, as the stored bytes read.
TEST(TerminalLine, Utf8BytesThatFormNoCharacterAreCharactersOfTheirOwn) {
    const std::string R = REPLACEMENT;
    const struct {
        std::string keys;
        size_t pause_at;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"\xec\xb9\x7f"
         "f\r",
         NEVER,
         "\xec"
         "f",
         R + R + Erased(1) + "f"},
        {"\xec\xb9\x7f"
         "f\r",
         2,
         "\xec"
         "f",
         R + R + Erased(1) + "f"},
        {"\xe6\x8f\b\r", NEVER, "\xe6", R + "M-^O" + Erased(4)},
        // Overlong: broken at its second byte.
        {"\xe0\x82\x85\b\r", NEVER, "\xe0\x82", R + "M-^BM-^E" + Erased(4)},
        // A whole character still goes at once.
        {"x\xc5\xa1\x7f\r", NEVER, "x", "x\xc5\xa1" + Erased(1)},
        {"\xe2\x82\xac\r", 1, "\xe2\x82\xac", R + Erased(1) + "\xe2\x82\xac"},
        {"\xe2\x82\x7f\x82\xac\r", NEVER, "\xe2\x82\xac",
         R + "M-^B" + Erased(4) + Erased(1) + "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80\r", 2, "\xf0\x9f\x98\x80",
         R + "M-^_" + Erased(4) + Erased(1) + "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown, c.pause_at), c.stored) << c.keys;
        EXPECT_EQ(shown, c.shown + "\r\n") << c.keys;
    }
}

// Backspace takes back what the row shows last and blanks its cells: a wide
// character two, a combining mark with the letter it sits on, and a wide
// character that did not fit at a row's end the cell it left empty too.
TEST(TerminalLine, Utf8CharactersKeepTheColumnsTheTerminalGivesThem) {
    const std::string kan = "\xe6\xbc\xa2", ji = "\xe5\xad\x97", acute = "\xcc\x81";
    const std::string thumb = "\xf0\x9f\x91\x8d", heart = "\xe2\x9d\xa4", vs16 = "\xef\xb8\x8f";
    const struct {
        int width;
        std::string keys;
        std::string stored;
        std::string shown;
    } cases[] = {
        {0, kan + ji + kan + ji + "\x7f\x7fZ\r", kan + ji + "Z",
         kan + ji + kan + ji + Erased(2) + Erased(2) + "Z\r\n"},
        // A terminal may give the mark a cell of its own: erased, the row
        // is drawn again from its start.
        {0, "e" + acute + "x\x7f\x7fQ\r", "Q",
         "e" + acute + "x" + Erased(1) + "\r\x1b[JKod: Q\r\n"},
        {0,
         "a" + acute + acute +
             "\x7f"
             "b\r",
         "b", "a" + acute + acute + "\r\x1b[JKod: b\r\n"},
        // Typed first, it sits on the prompt's space: the prompt is drawn again.
        {0, acute + "\x7fQ\r", "Q", acute + "\r\x1b[JKod: Q\r\n"},
        // Ten columns: "Kod: abcd" leaves one, which the wide character skips.
        {10, "abcd" + kan + "\x7fZ\r", "abcdZ",
         "abcd" + kan +
             "\r\x1b[1A\x1b[9C   \r\x1b[1A\x1b[9C"
             "Z\r\n"},
        {10, "abc" + kan + "\r", "abc" + kan, "abc" + kan + "\r\n"},
        // Terminals count an emoji's cells differently: erasing one, or
        // erasing over a row's start after one, draws the row again.
        {0, "q" + thumb + "\x7fz\r", "qz", "q" + thumb + "\r\x1b[JKod: qz\r\n"},
        {0, "h" + heart + vs16 + "\x7fz\r", "hz", "h" + heart + vs16 + "\r\x1b[JKod: hz\r\n"},
        {0, "x" + thumb + "y\x7f\r", "x" + thumb, "x" + thumb + "y" + Erased(1) + "\r\n"},
        // "Kod: ", the emoji's two columns and "abc" fill the row.
        {10, thumb + "abcd\x7f\x7f\r", thumb + "ab",
         thumb + "abc\r\nd" + Erased(1) + "\r\x1b[1A\x1b[JKod: " + thumb + "ab\r\n"},
    };
    for (const auto& c : cases) {
        WIDTH = c.width;
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown), c.stored) << c.keys;
        EXPECT_EQ(shown, c.shown) << c.keys;
    }
    WIDTH = 0;
}

// On an 8-bit terminal (Latin-2: EC is "ě", B9 "š", BB "ť") every byte is a
// letter of its own, also where the bytes would form UTF-8.
TEST(TerminalLine, SingleByteCharactersAreEachTakenBackAlone) {
    const struct {
        std::string keys;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"\xec\xb9\xbb\x7fX\r", "\xec\xb9X", "\xec\xb9\xbb" + Erased(1) + "X"},
        {"V\xdd\xa9\x7fX\r", "V\xddX", "V\xdd\xa9" + Erased(1) + "X"},
        {"\xe0\x82\x85\r", "\xe0\x82\x85", "\xe0M-^BM-^E"},
        {"\xc2\x9b\x7f\x7f"
         "a\r",
         "a", "\xc2M-^[" + Erased(4) + Erased(1) + "a"},
    };
    UseCharacterSet(SINGLE_BYTE_CHARACTERS);
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown), c.stored) << c.keys;
        EXPECT_EQ(shown, c.shown + "\r\n") << c.keys;
    }
    UseCharacterSet(UTF8_CHARACTERS);
}

// After a stop and continue the row is drawn again from the cursor's row,
// where the shell's own output left it, so that it shows what Enter stores.
TEST(TerminalLine, AContinueDrawsTheRowAgain) {
    const struct {
        std::string keys;
        size_t continued_at;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"abcdef\r", 4, "abcdef", "abcd\rKod: abcdef\r\n"},
        {"\r", 0, "", "\rKod: \r\n"},
        // Inside a character it counts as a pause.
        {"\xc3\xa9\r", 1, "\xc3\xa9",
         REPLACEMENT + "\rKod: " + REPLACEMENT + Erased(1) + "\xc3\xa9\r\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown, NEVER, c.continued_at), c.stored) << c.keys;
        EXPECT_EQ(shown, c.shown) << c.keys;
    }
}

// The quiet wait runs while the row is empty, also once it was typed on and
// erased again, and never while something stands on it.
TEST(TerminalLine, TheQuietWaitEndsALineOnlyWhileTheRowIsEmpty) {
    TypedLine line;
    StartKeys(
        "ab\x7f\x7f"
        "c\r",
        4, NEVER);
    EXPECT_EQ(ReadTerminalLine(line, KEY_END, 5000), ROW_LEFT_EMPTY);
    EXPECT_EQ(line.text.length, 0);
    EXPECT_EQ(ReadTerminalLine(line, KEY_END, 5000), LINE_READ);
    EXPECT_EQ(std::string(line.text.bytes, (size_t)line.text.length), "c");

    StartKeys("ab\r", 2, NEVER);
    EXPECT_EQ(ReadTerminalLine(line, KEY_END, 5000), LINE_READ);
    EXPECT_EQ(std::string(line.text.bytes, (size_t)line.text.length), "ab");
}

// The keys end (the terminal hung up) in the middle of a line: the input
// ends there, after one read that says so.
TEST(TerminalLine, TheEndOfTheKeysEndsTheInput) {
    TypedLine line;
    for (const char* keys : {"", "ab"}) {
        StartKeys(keys, NEVER, NEVER);
        EXPECT_EQ(ReadTerminalLine(line, KEY_END, -1), NO_MORE_INPUT) << keys;
        EXPECT_EQ(READS_PAST_END, 1) << keys;
    }
}

// The keys make `stored`, and the screen shows `shown` and Enter's line end.
static void ExpectEndedLine(const std::string& keys, const std::string& stored,
                            const std::string& shown) {
    std::string got;
    EXPECT_EQ(Typed(keys, &got), stored) << keys;
    EXPECT_EQ(got, shown + "\r\n") << keys;
}

// A character that draws nothing would make a code look like a shorter
// one: it is shown by its number and taken back whole. A variation
// selector right after a character it may draw as a picture is drawn with
// it, as typed.
TEST(TerminalLine, CharactersThatDrawNothingAreShownByTheirNumber) {
    const std::string zwsp = "\xe2\x80\x8b", vs16 = "\xef\xb8\x8f", heart = "\xe2\x9d\xa4";
    const struct {
        std::string keys;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"A" + zwsp + "BC\r", "A" + zwsp + "BC", "A<U+200B>BC"},
        {"\xef\xbb\xbf"
         "7\xe2\x80\xae"
         "8\r",
         "\xef\xbb\xbf"
         "7\xe2\x80\xae"
         "8",
         "<U+FEFF>7<U+202E>8"},
        {"A" + vs16 + "\r", "A" + vs16, "A<U+FE0F>"},
        {heart + vs16 + "\r", heart + vs16, heart + vs16},
        {"\xf3\xa0\x84\x80\r", "\xf3\xa0\x84\x80", "<U+E0100>"},
        {"x" + zwsp + "\x7f\r", "x", "x<U+200B>" + Erased(8)},
        // Its letter erased, the selector has none to go with.
        {"\xc3\xa9\x7f" + vs16 + "\r", vs16, "\xc3\xa9" + Erased(1) + "<U+FE0F>"},
    };
    for (const auto& c : cases) ExpectEndedLine(c.keys, c.stored, c.shown);
}

// A terminal cuts or joins rows wider than its new width as it likes: such
// a row is drawn again on a fresh row below, and Backspace goes on by the
// new width; a row that fits both widths stays.
TEST(TerminalLine, ANewWidthDrawsAWiderRowAgainOnAFreshRow) {
    const struct {
        int width;
        std::string keys;
        size_t resized_at;
        int new_width;
        std::string stored;
        std::string shown;
    } cases[] = {
        {20, "abcdefghijk\x7f\x7f\x7f\x7f\x7f\x7f\x7f\r", 11, 10, "abcd",
         "abcdefghijk\r\n\r\x1b[JKod: abcdefghijk" + Erased(1) + Erased(1) + Erased(1) + Erased(1) +
             Erased(1) + Erased(1) + "\r\x1b[1A\x1b[9C \r\x1b[9C"},
        {10, "abcdefgh\r", 8, 20, "abcdefgh", "abcde\r\nfgh\r\n\r\x1b[JKod: abcdefgh"},
        {20, "abcd\r", 3, 10, "abcd", "abcd"},
    };
    for (const auto& c : cases) {
        WIDTH = c.width;
        StartKeys(c.keys, NEVER, NEVER);
        RESIZED_AT = c.resized_at;
        RESIZED_WIDTH = c.new_width;
        TypedLine line;
        EXPECT_EQ(ReadTerminalLine(line, KEY_END, -1), LINE_READ) << c.keys;
        EXPECT_EQ(std::string(line.text.bytes, (size_t)line.text.length), c.stored) << c.keys;
        EXPECT_EQ(SHOWN, c.shown + "\r\n") << c.keys;
    }
    WIDTH = 0;
}

// A resize in the quiet wait draws nothing on an empty row and leaves the
// wait its end: a window dragged wider and narrower does not put off the
// look the wait is for.
TEST(TerminalLine, AResizeKeepsTheQuietWaitsEnd) {
    ResetTestClock();
    WIDTH = 80;
    StartKeys("x\r", 0, NEVER);
    RESIZED_AT = 0;
    RESIZED_WIDTH = 40;
    WAITS.clear();
    TypedLine line;
    EXPECT_EQ(ReadTerminalLine(line, KEY_END, 5000), ROW_LEFT_EMPTY);
    EXPECT_EQ(WAITS, (std::vector<int>{5000, 2000}));
    EXPECT_EQ(SHOWN, "");
    WIDTH = 0;
}
