#include "day_file_test.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "capture.h"
#include "clock_fields.h"
#include "day_file.h"
#include "recording_console.h"
#include "test_clock.h"

static DayFile DAY;

DayFile& Day() { return DAY; }

void DayFileTest::SetUp() {
    previous_folder = std::filesystem::current_path();
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("scanlog-test-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    ForgetEarlierEntries();
}

void DayFileTest::ForgetEarlierEntries() {
    std::error_code ignored;
    std::filesystem::remove(TodaysName(), ignored);
    memset(&DAY, 0, sizeof DAY);
    ResetTestClock();
    ForgetScreen();
}

void DayFileTest::TearDown() {
    std::filesystem::current_path(previous_folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string DayFileTest::TodaysName() {
    BuildFileName(DAY);
    return std::string(DAY.NAZEV.bytes, (size_t)DAY.NAZEV.length);
}

std::string DayFileTest::Contents(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void DayFileTest::Put(const std::string& name, const std::string& bytes) {
    std::ofstream file(name, std::ios::binary);
    file << bytes;
}

bool DayFileTest::Store(const std::string& entry) {
    report = StoreEntry(DAY, TextOf(entry));
    ShowEntryReport(DAY, report);
    return report.outcome == ENTRY_STORED;
}

bool DayFileTest::Look() {
    report = LookAgain(DAY);
    return ShowLookReport(DAY, report);
}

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

// Whatever the file ends with stays, but for the zeros a power cut leaves
// where an entry's bytes never reached the disk; the entry gets a line of
// its own.
TEST_F(DayFileTest, EveryEntryStartsOnALineOfItsOwn) {
    using namespace std::string_literals;
    const std::string zeros(70000, '\0');  // longer than any write of ours
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"", "B\r\n"},
        {"A\r\n", "A\r\nB\r\n"},
        {"A\n", "A\nB\r\n"},
        {"A", "A\r\nB\r\n"},
        {"A\r", "A\r\nB\r\n"},
        {"A\r\n\x1a", "A\r\n\x1a\r\nB\r\n"},
        {"A\r\n\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s, "A\r\nB\r\n"},
        {"A\n\0"s, "A\nB\r\n"},
        {"\0\0\0\0"s, "B\r\n"},
        {"A\0\0"s, "A\0\0\r\nB\r\n"s},
        {"A\r\n\0x\0"s, "A\r\n\0x\0\r\nB\r\n"s},
        {"A\r\n" + zeros, "A\r\n" + zeros + "\r\nB\r\n"},
    };
    std::string name = TodaysName();
    for (const auto& c : cases) {
        ForgetEarlierEntries();
        Put(name, c.before);
        EXPECT_TRUE(Store("B"));
        EXPECT_EQ(Contents(name), c.after) << "file was: " << c.before.substr(0, 40);
    }
}

TEST_F(DayFileTest, StoresBytesAsTheyCame) {
    std::string name = TodaysName();
    std::string longest(254, 'x');
    std::string control(
        "01\x1d"
        "21\x1e\x04\t \xe8 ",
        11);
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

// What a station's resent write does after its lock was lost in a network
// fault: it lands at an end found before the others' entries and writes over
// their lines, while the file keeps its place and its size at least.
static void WriteOver(const std::string& name, long offset, const std::string& bytes) {
    std::fstream file(name, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file << bytes;
}

static std::string Stamp() {
    Text stamp;
    BuildTimeStamp(stamp);
    return std::string(stamp.bytes, (size_t)stamp.length);
}

// Written again at the entry after, in the file's order, and said so.
TEST_F(DayFileTest, OwnLineWrittenOverIsWrittenAgainAtTheNextEntry) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        long offset;
        std::string over;
        std::string after;
        bool again;
    } cases[] = {
        {"whole line", 4, "B1\r\nB2\r\n", "A0\r\nB1\r\nB2\r\nA1\r\nA2\r\n", true},
        {"torn line", 4, "B", "A0\r\nB1\r\nA1\r\nA2\r\n", true},
        {"line end", 6, "\n\r", "A0\r\nA1\n\r\nA1\r\nA2\r\n", true},
        // A1's bytes stand, but joined to the line before they are no code.
        {"line end before it", 2, "xx", "A0xxA1\r\nA1\r\nA2\r\n", true},
        {"others appended", 8, "B1\r\n", "A0\r\nA1\r\nB1\r\nA2\r\n", false},
        // Zeros after a line end, but in A1's place: not a power cut's.
        {"zeros", 5, "\0\n\0\0\0"s, "A0\r\nA\0\n\0\0\0\r\nA1\r\nA2\r\n"s, true},
    };
    std::string name = TodaysName();
    for (const auto& c : cases) {
        ForgetEarlierEntries();
        Put(name, "A0\r\n");
        EXPECT_TRUE(Store("A1"));
        WriteOver(name, c.offset, c.over);
        ForgetScreen();
        std::string stamp = Stamp();
        EXPECT_TRUE(Store("A2"));
        EXPECT_EQ(Contents(name), c.after) << c.what;
        std::string again = stamp + " znovu zapsano A1 do " + name + "\r\n";
        EXPECT_EQ(RecordedScreen(), "zapsano A2 do " + name + "\r\n" + (c.again ? again : ""))
            << c.what;
        EXPECT_EQ(RecordedAlerts(), 0);
    }
}

// A file edited, moved or replaced by someone is not mended: the lines are
// theirs to keep or drop.
TEST_F(DayFileTest, FileChangedByHandIsLeftAsItIs) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
        const char* after;
    } cases[] = {
        {"cut shorter", [this](const std::string& name) { Put(name, "A"); }, "A\r\nA3\r\n"},
        {"moved away, another in its place",
         [this](const std::string& name) {
             std::filesystem::rename(name, "moved.txt");
             Put(name, "C1\r\nC2\r\nC3\r\n");
         },
         "C1\r\nC2\r\nC3\r\nA3\r\n"},
    };
    std::string name = TodaysName();
    for (const auto& c : cases) {
        ForgetEarlierEntries();
        EXPECT_TRUE(Store("A1"));
        EXPECT_TRUE(Store("A2"));
        c.change(name);
        ForgetScreen();
        EXPECT_TRUE(Store("A3"));
        EXPECT_EQ(Contents(name), c.after) << c.what;
        EXPECT_EQ(RecordedScreen(), "zapsano A3 do " + name + "\r\n") << c.what;
    }
}

// A line deleted or inserted by hand, the file saved in place, moves the
// lines after it: they are no overwrite, and nothing is written again, at
// an entry, at the look at all lines 5 s on, or at a quiet look.
TEST_F(DayFileTest, LineDeletedOrInsertedByHandIsNotWrittenAgain) {
    const struct {
        const char* what;
        std::string edited;
    } cases[] = {
        {"another's line deleted", "A1\r\nA2\r\nB2\r\nA3\r\n"},
        {"a line inserted", "A1\r\nB1\r\nNEW\r\nA2\r\nB2\r\nA3\r\n"},
        {"our own line deleted", "A1\r\nB1\r\nB2\r\nA3\r\n"},
    };
    std::string name = TodaysName();
    for (const auto& c : cases) {
        ForgetEarlierEntries();
        EXPECT_TRUE(Store("A1"));
        Put(name, Contents(name) + "B1\r\n");
        EXPECT_TRUE(Store("A2"));
        Put(name, Contents(name) + "B2\r\n");
        EXPECT_TRUE(Store("A3"));
        Put(name, c.edited);
        ForgetScreen();
        EXPECT_TRUE(Store("A4"));
        AdvanceTestClock(5000);
        EXPECT_TRUE(Store("A5"));
        AdvanceTestClock(5000);
        EXPECT_FALSE(Look()) << c.what;
        EXPECT_EQ(Contents(name), c.edited + "A4\r\nA5\r\n") << c.what;
        EXPECT_EQ(RecordedScreen(), "zapsano A4 do " + name + "\r\nzapsano A5 do " + name + "\r\n")
            << c.what;
    }
}

// A station that falls quiet has its last codes looked at while it waits.
TEST_F(DayFileTest, LookWhileQuietWritesAgainOnlyWhatWasWrittenOver) {
    std::string name = TodaysName();
    EXPECT_TRUE(Store("A1"));
    EXPECT_TRUE(Store("A2"));
    ForgetScreen();
    EXPECT_TRUE(NextLookMs(DAY) >= 0);
    EXPECT_FALSE(Look());
    EXPECT_EQ(RecordedScreen(), "");
    EXPECT_EQ(Contents(name), "A1\r\nA2\r\n");

    WriteOver(name, 0, "B1\r\nB2\r\nB3\r\n");
    std::string stamp = Stamp();
    EXPECT_TRUE(Look());
    EXPECT_EQ(Contents(name), "B1\r\nB2\r\nB3\r\nA1\r\nA2\r\n");
    EXPECT_EQ(RecordedScreen(), "\r\n" + stamp + " znovu zapsano A1 do " + name + "\r\n" + stamp +
                                    " znovu zapsano A2 do " + name + "\r\n");
    // Where they went again, they stand.
    ForgetScreen();
    EXPECT_FALSE(Look());
    EXPECT_EQ(Contents(name), "B1\r\nB2\r\nB3\r\nA1\r\nA2\r\n");

    // A file taken away is not made anew for a look, and ends the looking.
    std::filesystem::rename(name, "moved.txt");
    EXPECT_FALSE(Look());
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(NextLookMs(DAY) >= 0);
    EXPECT_EQ(RecordedScreen(), "");
}

// An entry looks at the newest lines; the older ones at the first entry
// 5 s after the last look at all of them.
TEST_F(DayFileTest, OlderOwnLinesAreLookedAtEveryFewSeconds) {
    const int stored = 300;
    const int newest = 256;
    std::string name = TodaysName();
    std::string expected;
    for (int i = 0; i < stored; i++) {
        EXPECT_TRUE(Store("A" + std::to_string(100 + i)));
        expected += "A" + std::to_string(100 + i) + "\r\n";
    }
    std::string over(expected.size() - 2, 'B');
    WriteOver(name, 0, over + "\r\n");
    ForgetScreen();
    EXPECT_TRUE(Store("A999"));
    std::string again;
    for (int i = stored - newest; i < stored; i++) again += "A" + std::to_string(100 + i) + "\r\n";
    EXPECT_EQ(Contents(name), over + "\r\n" + again + "A999\r\n");
    EXPECT_EQ(std::count(RecordedScreen().begin(), RecordedScreen().end(), '\n'), 1 + newest);

    AdvanceTestClock(5000);
    ForgetScreen();
    EXPECT_TRUE(Store("A1000"));
    std::string older;
    for (int i = 0; i < stored - newest; i++) older += "A" + std::to_string(100 + i) + "\r\n";
    EXPECT_EQ(Contents(name), over + "\r\n" + again + "A999\r\n" + older + "A1000\r\n");
    EXPECT_EQ(std::count(RecordedScreen().begin(), RecordedScreen().end(), '\n'),
              1 + stored - newest);
}

// A station whose resent write went over our line and then failed takes
// its bytes back, and with them the place of our line: it is written again.
TEST_F(DayFileTest, OwnLineCutBackByAnotherStationIsWrittenAgain) {
    std::string name = TodaysName();
    Put(name, "B0\r\n");
    EXPECT_TRUE(Store("A1"));
    Put(name, "B0\r\n");
    ForgetScreen();
    EXPECT_TRUE(Store("A2"));
    EXPECT_EQ(Contents(name), "B0\r\nA1\r\nA2\r\n");
    EXPECT_EQ(RecordedScreen(),
              "zapsano A2 do " + name + "\r\n" + Stamp() + " znovu zapsano A1 do " + name + "\r\n");
}
