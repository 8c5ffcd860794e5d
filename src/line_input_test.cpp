#include "line_input.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

static std::string Bytes(const Text& text) { return std::string(text.bytes, (size_t)text.length); }

// The piped lines `input` makes, the bytes coming `chunk` at a time as
// reads of a pipe bring them.
static std::vector<std::string> PipedLines(const std::string& input, size_t chunk) {
    static PipedInput piped;
    piped = PipedInput();
    TypedLine line;
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        PipedLine got = TakePipedLine(piped, line);
        if (got == PIPED_ENDED) return lines;
        if (got == PIPED_LINE) {
            lines.push_back(Bytes(line.text));
            continue;
        }
        size_t count = input.size() - at < chunk ? input.size() - at : chunk;
        input.copy(piped.bytes, count, at);
        at += count;
        TakePipedBytes(piped, (int)count);
    }
}

// The form is at most two characters, and its returned length alone says how much of the buffer
// counts.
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
    // The cast makes a failure print the byte as a number, not as a raw control character.
    for (const auto& c : cases) EXPECT_EQ(Shown(c.byte), c.shown) << int(c.byte);
}

TEST(LineInput, KeepsAtMost254BytesAndTakesBackWholeCharacters) {
    TypedLine line;
    StartLine(line);
    int columns = 0;
    for (int i = 0; i < 253; i++) ASSERT_TRUE(AcceptCharacter(line, "x", 1, &columns));
    EXPECT_TRUE(AcceptCharacter(line, "\x1d", 1, &columns));
    EXPECT_EQ(columns, 2);
    EXPECT_FALSE(AcceptCharacter(line, "y", 1, &columns));
    EXPECT_EQ(line.text.length, 254);

    ASSERT_TRUE(TakeBackCharacter(line, &columns));
    EXPECT_EQ(columns, 2);
    ASSERT_TRUE(TakeBackCharacter(line, &columns));
    EXPECT_FALSE(AcceptCharacter(line, "\xe2\x82\xac", 3, &columns));  // would not fit
    EXPECT_FALSE(AcceptCharacter(line, "b", 1, &columns));             // the line is full
    EXPECT_EQ(line.text.length, 252);
    ASSERT_TRUE(TakeBackCharacter(line, &columns));  // and then it is not
    EXPECT_TRUE(AcceptCharacter(line, "\xc3\xa9", 2, &columns));
    EXPECT_EQ(columns, 1);
    EXPECT_EQ(line.text.length, 253);
    ASSERT_TRUE(TakeBackCharacter(line, &columns));
    EXPECT_EQ(line.text.length, 251);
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
        // Once a character does not fit, nothing after it is taken.
        {nearly_full + "\xc3\xa9" + "b", nearly_full},
        {std::string(252, 'a') + "\xe2\x82\xac"
                                 "bc",
         std::string(252, 'a')},
        {"a\x1a"
         "b",
         "ab"},
        {"\xe0\x82\x85"
         "b",
         "\xe0\x82\x85"
         "b"},                     // not UTF-8: bytes as they are
        {"\xe8\xed", "\xe8\xed"},  // not UTF-8: bytes as they are
        {"01\x1d"
         "2\t",
         "01\x1d"
         "2\t"},
    };
    for (const auto& c : cases)
        for (size_t chunk : {(size_t)1, (size_t)7, (size_t)PIPED_ROOM})
            EXPECT_EQ(PipedLines(c.input + "\n", chunk), std::vector<std::string>{c.kept})
                << c.input << " in reads of " << chunk;
}

// A reader on a serial port ends its codes with CR alone; piped into the
// program, they must not be glued into one entry.
TEST(LineInput, PipedInputIsCutAtEveryLineEnd) {
    const struct {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"A1\rB2\rC3\r", {"A1", "B2", "C3"}},
        {"A1\r\nB2\nC3", {"A1", "B2", "C3"}},
        {"A1\n\rB2\r\r\n", {"A1", "", "B2", ""}},
        {"\r\n\r\n", {"", ""}},
        {"\n\n", {"", ""}},
        // Ctrl+Z takes no room from the entry.
        {std::string(10, '\x1a') + std::string(300, 'a') + "\n", {std::string(254, 'a')}},
        {"", {}},
        // The lead byte a line end cut off is joined with nothing of the
        // line before, whose bytes were read into the same place.
        {"ab\xa9\nx\xc3\n", {"ab\xa9", "x\xc3"}},
    };
    for (const auto& c : cases)
        for (size_t chunk : {(size_t)1, (size_t)PIPED_ROOM})
            EXPECT_EQ(PipedLines(c.input, chunk), c.lines) << c.input << " in reads of " << chunk;
}

// A wait for piped input must not end for the LF of a CR LF, even one that
// comes in a read of its own; an LF alone is an empty line, and input.
TEST(LineInput, OnlyTheLfOfACrLfIsNoNewPipedInput) {
    const struct {
        const char* line;
        const char* next_read;
        bool input;
    } cases[] = {
        {"A1\r", "\n", false},
        {"A1\r", "\nB2", true},
        {"A1\n", "\n", true},
        {"A1\r", "\r", true},
    };
    for (const auto& c : cases) {
        static PipedInput piped;
        piped = PipedInput();
        TypedLine line;
        size_t length = strlen(c.line);
        memcpy(piped.bytes, c.line, length);
        TakePipedBytes(piped, (int)length);
        ASSERT_EQ(TakePipedLine(piped, line), PIPED_LINE) << c.line;
        EXPECT_FALSE(PipedBytesLeft(piped)) << c.line;
        length = strlen(c.next_read);
        memcpy(piped.bytes, c.next_read, length);
        TakePipedBytes(piped, (int)length);
        EXPECT_EQ(PipedBytesLeft(piped), c.input) << c.line << "then" << c.next_read;
    }
}
