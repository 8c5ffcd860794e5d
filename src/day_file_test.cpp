#include "day_file_test.h"

#include <fstream>
#include <iterator>
#include <random>

#include "day_file.h"
#include "recording_console.h"

Text TextOf(const std::string& bytes) {
    Text text;
    ClearText(text);
    AppendBytes(text, bytes.data(), bytes.size());
    return text;
}

void DayFileTest::SetUp() {
    previous_folder = std::filesystem::current_path();
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("scanlog-test-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    ForgetEarlierEntries();
}

// The lines an earlier test stored are gone with its folder; the program
// finds that out at its next look.
void DayFileTest::ForgetEarlierEntries() {
    std::error_code ignored;
    std::filesystem::remove(TodaysName(), ignored);
    LookAtOwnLines();
    ForgetScreen();
}

void DayFileTest::TearDown() {
    std::filesystem::current_path(previous_folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string DayFileTest::TodaysName() {
    BuildFileName();
    return std::string(NAZEV.bytes, (size_t)NAZEV.length);
}

std::string DayFileTest::Contents(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void DayFileTest::Put(const std::string& name, const std::string& bytes) {
    std::ofstream file(name, std::ios::binary);
    file << bytes;
}

bool DayFileTest::Store(const std::string& entry) { return StoreEntry(TextOf(entry)); }

TEST_F(DayFileTest, FirstEntryCreatesTheFileAndConfirms) {
    std::string name = TodaysName();
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(Contents(name), "859\r\n");
    EXPECT_EQ(RecordedScreen(), "zapsano 859 do " + name + "\r\n");
    EXPECT_EQ(RecordedAlerts(), 0);
}

TEST_F(DayFileTest, AppendsToWhatAnEarlierRunStored) {
    std::string name = TodaysName();
    Put(name, "859\r\n");
    EXPECT_TRUE(Store("860"));
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(Contents(name), "859\r\n860\r\n859\r\n");
}

// Whatever the file ends with stays; the entry gets a line of its own.
TEST_F(DayFileTest, EveryEntryStartsOnALineOfItsOwn) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"", "B\r\n"},
        {"A\r\n", "A\r\nB\r\n"},
        {"A\n", "A\nB\r\n"},
        {"A", "A\r\nB\r\n"},
        {"A\r", "A\r\nB\r\n"},
        {"A\r\n\x1a", "A\r\n\x1a\r\nB\r\n"},
    };
    std::string name = TodaysName();
    for (const auto& c : cases) {
        ForgetEarlierEntries();
        Put(name, c.before);
        EXPECT_TRUE(Store("B"));
        EXPECT_EQ(Contents(name), c.after) << "file was: " << c.before;
    }
}

TEST_F(DayFileTest, StoresBytesAsTheyCame) {
    std::string name = TodaysName();
    std::string longest(254, 'x');
    std::string control("01\x1d" "21\x1e\x04\t \xe8 ", 11);
    EXPECT_TRUE(Store(longest));
    EXPECT_TRUE(Store(control));
    EXPECT_EQ(Contents(name), longest + "\r\n" + control + "\r\n");
    EXPECT_EQ(Contents(name).size(), 256u + control.size() + 2);
}

// A folder in the file's place cannot be opened on any system, even by root.
TEST_F(DayFileTest, UnopenableFileIsReportedAndTriedAgainNextTime) {
    std::string name = TodaysName();
    std::filesystem::create_directory(name);
    EXPECT_FALSE(Store("859"));
    EXPECT_EQ(RecordedScreen(), "Soubor " + name + " nalze zalozit!\r\n");
    EXPECT_EQ(RecordedAlerts(), 1);

    std::filesystem::remove(name);
    ForgetScreen();
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(Contents(name), "859\r\n");
    EXPECT_EQ(RecordedAlerts(), 0);
}
