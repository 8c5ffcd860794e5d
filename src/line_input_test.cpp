#include "line_input.h"

#include <string>

#include <gtest/gtest.h>

static std::string Bytes(const Text& text) { return std::string(text.bytes, (size_t)text.length); }

static std::string Shown(unsigned char byte) {
    char shown[2];
    int length = ScreenForm(byte, shown);
    return std::string(shown, (size_t)length);
}

TEST(ScreenForm, ControlBytesNeverReachTheScreenRaw) {
    const struct {
        unsigned char byte;
        const char* shown;
    } cases[] = {
        {0x1D, "^]"}, {0x1E, "^^"}, {0x04, "^D"}, {'\t', "^I"}, {0x00, "^@"},
        {0x1B, "^["}, {0x7F, "^?"}, {'A', "A"},   {' ', " "},   {0xE8, "\xe8"},
    };
    for (const auto& c : cases) EXPECT_EQ(Shown(c.byte), c.shown) << int(c.byte);
}

TEST(LineInput, KeepsAtMost254BytesAndTakesBackWholeCharacters) {
    Text line;
    StartLine(line);
    int columns = 0;
    for (int i = 0; i < 253; i++) ASSERT_TRUE(AcceptCharacter(line, "x", 1, &columns));
    EXPECT_FALSE(AcceptCharacter(line, "\xc3\xa9", 2, &columns));  // would not fit
    EXPECT_TRUE(AcceptCharacter(line, "\x1d", 1, &columns));
    EXPECT_EQ(columns, 2);
    EXPECT_FALSE(AcceptCharacter(line, "y", 1, &columns));
    EXPECT_EQ(line.length, 254);

    ASSERT_TRUE(TakeBackCharacter(line, &columns));
    EXPECT_EQ(columns, 2);
    ASSERT_TRUE(TakeBackCharacter(line, &columns));
    EXPECT_TRUE(AcceptCharacter(line, "\xc3\xa9", 2, &columns));
    EXPECT_EQ(columns, 1);
    EXPECT_EQ(line.length, 254);
    ASSERT_TRUE(TakeBackCharacter(line, &columns));
    EXPECT_EQ(line.length, 252);
    EXPECT_EQ(columns, 1);

    StartLine(line);
    EXPECT_FALSE(TakeBackCharacter(line, &columns));
}

TEST(LineInput, PipedLineKeepsWhatTheConsoleWould) {
    const std::string long_ascii(300, 'a');
    const std::string nearly_full(253, 'a');
    const struct {
        std::string input;
        std::string kept;
    } cases[] = {
        {"859", "859"},
        {"", ""},
        {long_ascii, std::string(254, 'a')},
        {nearly_full + "\xc3\xa9" + "b", nearly_full + "b"},
        {"a\x1a" "b", "ab"},
        {"\xe8\xed", "\xe8\xed"},  // not UTF-8: bytes as they are
        {"01\x1d" "2\t", "01\x1d" "2\t"},
        {"a\rb", "a\rb"},
    };
    for (const auto& c : cases) {
        Text line;
        TakeWholeLine(line, c.input.data(), (int)c.input.size());
        EXPECT_EQ(Bytes(line), c.kept) << c.input;
    }
}
