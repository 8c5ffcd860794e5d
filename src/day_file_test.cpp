#include "day_file_test.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "capture.h"
#include "clock_fields.h"
#include "clock_io.h"
#include "day_file.h"
#include "day_file_io.h"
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

std::string DayFileTest::HeldByANeighbour() {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    LockAsNeighbour(name, true, 0, PLACES);
    bool created = false;
    EXPECT_EQ(OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, 0, &created), HELD_BY_ANOTHER_WRITER);
    return name;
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

// Who goes first: one further ahead in line goes before one behind it,
// whether that one comes or waits; those at one place take their chance
// alike; one that comes first in line meets any that waits, and one that
// asks nobody after a wait goes at once; and a writer's lock, ours or an
// older one over the whole file, holds off all.
TEST_F(DayFileTest, WaitingStationsGoFirstByTheirPlace) {
    const int NONE = -1;
    const struct {
        const char* what;
        bool exclusive;
        long long start, length;
        int first_place;  // of the open
        int place;        // of the try after a wait, or NONE
        OpenResult expected;
    } cases[] = {
        {"neighbour waits ahead, we come", false, PlaceByte(1), 1, 0, NONE, HELD_BY_ANOTHER_WRITER},
        {"neighbour waits behind, we come", false, PlaceByte(5), 1, 9, NONE, OPENED},
        // A station that met no neighbours finds one that waits as a holder.
        {"neighbour waits, we come first in line", false, PlaceByte(0), 1, FIRST_IN_LINE, NONE,
         HELD_BY_ANOTHER_WRITER},
        {"neighbour waits, we ask nobody after a wait", false, PlaceByte(WAIT_PLACES - 1), 1, 0,
         FIRST_IN_LINE, OPENED},
        {"neighbour waits at our place", false, PlaceByte(5), 1, 0, 5, OPENED},
        {"neighbour waits ahead of us", false, PlaceByte(6), 1, 0, 5, HELD_BY_ANOTHER_WRITER},
        {"neighbour waits behind us", false, PlaceByte(4), 1, 0, 5, OPENED},
        {"neighbour waits furthest ahead", false, PlaceByte(WAIT_PLACES - 1), 1, 0, 0,
         HELD_BY_ANOTHER_WRITER},
        {"neighbour writes", true, 0, PLACES, FIRST_IN_LINE, WAIT_PLACES - 1,
         HELD_BY_ANOTHER_WRITER},
        {"older neighbour writes", true, 0, 0, FIRST_IN_LINE, NONE, HELD_BY_ANOTHER_WRITER},
    };
    std::string name = TodaysName();
    Put(name, "1\r\n");
    for (const auto& c : cases) {
        LockAsNeighbour(name, c.exclusive, c.start, c.length);
        bool created = false;
        OpenResult result = OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, c.first_place, &created);
        if (c.place != NONE) result = LockAfterWait(TextOf(name), c.place);
        EXPECT_EQ(result, c.expected) << c.what;
        // Behind another, the station holds none of the file's bytes.
        if (result != OPENED && !c.exclusive) {
            EXPECT_TRUE(NeighbourGets(name, 0)) << c.what;
        }
        CloseDayFile();
        LetNeighbourGo();
    }
}

// The places a waiting station takes are seen by the others while it
// waits, and gone with the file; a writer holds none but its own.
TEST_F(DayFileTest, PlaceInLineIsHeldWhileWaitingOnly) {
    std::string name = HeldByANeighbour();
    EXPECT_EQ(LockAfterWait(TextOf(name), 2), HELD_BY_ANOTHER_WRITER);
    EXPECT_FALSE(NeighbourGets(name, PlaceByte(2)));
    EXPECT_TRUE(NeighbourGets(name, PlaceByte(3)));
    EXPECT_EQ(LockAfterWait(TextOf(name), 3), HELD_BY_ANOTHER_WRITER);
    EXPECT_FALSE(NeighbourGets(name, PlaceByte(3)));
    LetNeighbourGo();
    EXPECT_EQ(LockAfterWait(TextOf(name), 4), OPENED);
    // While we write, those who come take their places.
    EXPECT_TRUE(NeighbourGets(name, PlaceByte(WAIT_PLACES - 1)));
    CloseDayFile();
    for (int place = 2; place <= 4; place++) EXPECT_TRUE(NeighbourGets(name, PlaceByte(place)));
}

// A station whose machine died while it waited leaves its place held until
// the server lets it go: past half its wait a station stands behind
// nobody, and stores its code.
TEST_F(DayFileTest, PlaceLeftByADeadStationHoldsNobodyPastHalfTheWait) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    LockAsNeighbour(name, false, PlaceByte(WAIT_PLACES - 1), 1);
    // A station that wrote just now, among neighbours.
    Day().neighbours_seen = true;
    Day().held_last_ms = MillisecondsNow();
    Day().had_turn = true;
    Day().turn_ms = MillisecondsNow();
    EXPECT_TRUE(Store("859"));
    EXPECT_GE(TestClockSlept(), (unsigned)BUSY_WAIT_MS / 2);
    EXPECT_LT(TestClockSlept(), (unsigned)BUSY_WAIT_MS);
    LetNeighbourGo();
    EXPECT_EQ(Contents(name), "1\r\n859\r\n");
}
