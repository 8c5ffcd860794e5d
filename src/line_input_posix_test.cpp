// The terminal's line editor, fed keys from a string and showing into one.
#include "line_input.h"
#include "terminal_io.h"
#include "terminal_line.h"

#include <string>

#include <gtest/gtest.h>

static std::string KEYS;
static size_t KEYS_AT;
// The typist pauses once, longer than any follow-up wait, before this key.
static size_t PAUSE_AT;
static std::string SHOWN;

int NextTerminalByte(int wait_ms) {
    if (KEYS_AT == KEYS.size()) return END_OF_KEYS;
    if (KEYS_AT == PAUSE_AT && wait_ms >= 0) {
        PAUSE_AT = std::string::npos;
        return NO_KEY_BYTE;
    }
    return (unsigned char)KEYS[KEYS_AT++];
}
void GiveBackTerminalByte() { KEYS_AT--; }
void PutScreenBytes(const char* bytes, int count) { SHOWN.append(bytes, (size_t)count); }
static int WIDTH;  // 0: a screen that does not wrap
int TerminalWidth() { return WIDTH; }

// The entry the keys make, and what the screen got meanwhile.
static std::string Typed(const std::string& keys, std::string* shown,
                         size_t pause_at = std::string::npos) {
    KEYS = keys;
    KEYS_AT = 0;
    PAUSE_AT = pause_at;
    SHOWN.clear();
    PutTerminalLineEnd();
    SHOWN.clear();
    Text line;
    EXPECT_TRUE(ReadTerminalLine(line)) << keys;
    *shown = SHOWN;
    return std::string(line.bytes, (size_t)line.length);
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
        {"X\x9b" "2JY\r", "X\x9b" "2JY", "XM-^[2JY\r\n"},
        {"\xc2\x9b" "2J\r", "\xc2\x9b" "2J", "M-^[2J\r\n"},           // U+009B in UTF-8
        {"\x80\x9f\r", "\x80\x9f", "M-^@M-^_\r\n"},
        {"\xc2\x85\r", "\xc2\x85", "M-^E\r\n"},                        // NEL
        {"\xc2\xa0\xe2\x80\x9b\r", "\xc2\xa0\xe2\x80\x9b", "\xc2\xa0\xe2\x80\x9b\r\n"},
        {"01\x1d" "2\r", "01\x1d" "2", "01^]2\r\n"},
        // Overlong, surrogate and past U+10FFFF: no character, so their
        // bytes 0x80..0x9F are C1 controls to a loose decoder.
        {"\xe0\x82\x85\r", "\xe0\x82\x85", "\xe0M-^BM-^E\r\n"},
        {"\xed\xb1\x99\r", "\xed\xb1\x99", "\xed\xb1M-^Y\r\n"},
        {"\xf0\x8f\x98\x80\r", "\xf0\x8f\x98\x80", "\xf0M-^OM-^XM-^@\r\n"},
        {"\xf4\x9f\xac\x80\r", "\xf4\x9f\xac\x80", "\xf4M-^_\xacM-^@\r\n"},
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
        {a252 + "\xe2\x82\xac" "bc\r", a252, a252},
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
        EXPECT_EQ(Typed(c.keys, &shown, c.pause_at), c.keys.substr(0, c.keys.size() - 1))
            << c.keys;
    }
}

// Backspace over a character whose shown form spans three rows of a narrow
// window: the cursor goes back to where it began, not one row too low.
TEST(TerminalLine, EraseOfAFormWiderThanARowEndsWhereItBegan) {
    WIDTH = 2;
    std::string shown;
    EXPECT_EQ(Typed("a\xc2\x9b\b\r", &shown), "a");
    WIDTH = 0;
    EXPECT_EQ(shown, "aM-^[" "\r\x1b[2A\x1b[1C" "    " "\r\x1b[2A\x1b[1C" "\r\n");
}

// On an 8-bit terminal (Latin-2: EC is "ě", B9 "š") bytes that begin a
// UTF-8 character and then break it are letters of their own, whether the
// byte that breaks it comes at once or after a pause.
TEST(TerminalLine, BytesThatFormNoCharacterAreTakenBackOneByOne) {
    const struct {
        std::string keys;
        size_t pause_at;
        std::string stored;
        std::string shown;
    } cases[] = {
        {"\xec\xb9\x7f" "f\r", std::string::npos, "\xec" "f", "\xec\xb9" + Erased(1) + "f"},
        {"\xec\xb9\x7f" "f\r", 2, "\xec" "f", "\xec\xb9" + Erased(1) + "f"},
        {"\xe6\x8f\b\r", std::string::npos, "\xe6", "\xe6M-^O" + Erased(4)},
        // Overlong: no character either, though every byte continues it.
        {"\xe0\x82\x85\b\r", std::string::npos, "\xe0\x82", "\xe0M-^BM-^E" + Erased(4)},
        // A whole character still goes at once.
        {"x\xc5\xa1\x7f\r", std::string::npos, "x", "x\xc5\xa1" + Erased(1)},
    };
    for (const auto& c : cases) {
        std::string shown;
        EXPECT_EQ(Typed(c.keys, &shown, c.pause_at), c.stored) << c.keys;
        EXPECT_EQ(shown, c.shown + "\r\n") << c.keys;
    }
}
