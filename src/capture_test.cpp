#include "capture.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_day_file.h"
#include "recording_console.h"
#include "test_clock.h"

static Capture CAPTURE;
static const std::string FILE_NAME = "05-03-2014.txt";
static const std::string BANNER = "Zapisuje udaj+Enter do TXT souboru s dnesnim datem\r\n\r\n";

static Keys Line(const std::string& line) { return {line, 0, false}; }
static Keys Refused(const std::string& line) { return {line, 0, true}; }
static Keys Quiet(unsigned milliseconds) { return {"", milliseconds, false}; }

static std::string Stored(const std::string& code) {
    return "10:15:03 zapsano " + code + " do " + FILE_NAME + "\r\n";
}

static const std::string DUPLICATE = "10:15:03 ! Duplicitni udaj. Ignoruje se !\r\n";
static const std::string REFUSED = "10:15:03 ! Neplatny znak. Ignoruje se !\r\n";
static const std::string WRITE_FAILED = "10:15:03 Soubor " + FILE_NAME + " nelze zapsat!\r\n";

static void StartStation() {
    memset(&CAPTURE, 0, sizeof CAPTURE);
    ResetMemoryFiles();
    ResetTestClock();
    ForgetScreen();
    StartCapture(CAPTURE);
}

// The screen after the banner, to the end of the input.
static std::string RunStation(const std::vector<Keys>& keys) {
    FeedKeys(keys);
    while (CaptureEntry(CAPTURE)) {
    }
    EndCapture(CAPTURE);
    EXPECT_EQ(RecordedScreen().substr(0, BANNER.size()), BANNER);
    return RecordedScreen().substr(BANNER.size());
}

// Each line is compared with the one read just before it, whatever became
// of that one, but a line that could not be stored never refuses its own
// rescan, and a refused character leaves the line before as the one
// compared.
TEST(Capture, DecidesEachLineByTheOneBefore) {
    const struct {
        const char* what;
        std::vector<Keys> keys;
        std::string screen;
        std::string file;
        int alerts;
    } cases[] = {
        {"first line empty", {Line("")}, "Kod: " + DUPLICATE + "Kod: \r\n", "", 1},
        {"same code twice, thrice",
         {Line("A"), Line("A"), Line("A")},
         "Kod: " + Stored("A") + "Kod: " + DUPLICATE + "Kod: " + DUPLICATE + "Kod: \r\n",
         "A\r\n", 2},
        {"empty line between",
         {Line("A"), Line(""), Line("A")},
         "Kod: " + Stored("A") + "Kod: 10:15:03 Kod: " + Stored("A") + "Kod: \r\n",
         "A\r\nA\r\n", 0},
        {"only the line just before counts",
         {Line("A"), Line("B"), Line("A")},
         "Kod: " + Stored("A") + "Kod: " + Stored("B") + "Kod: " + Stored("A") + "Kod: \r\n",
         "A\r\nB\r\nA\r\n", 0},
        {"case and spaces count",
         {Line("a"), Line("A"), Line("A "), Line(" A")},
         "Kod: " + Stored("a") + "Kod: " + Stored("A") + "Kod: " + Stored("A ") + "Kod: " +
             Stored(" A") + "Kod: \r\n",
         "a\r\nA\r\nA \r\n A\r\n", 0},
        {"refused character",
         {Line("A"), Refused("A?"), Line("A")},
         "Kod: " + Stored("A") + "Kod: " + REFUSED + "Kod: " + DUPLICATE + "Kod: \r\n", "A\r\n", 2},
    };
    for (const auto& c : cases) {
        StartStation();
        EXPECT_EQ(RunStation(c.keys), c.screen) << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), c.file) << c.what;
        EXPECT_EQ(RecordedAlerts(), c.alerts) << c.what;
    }
}

// Whatever failed, the rescan of a code not stored is stored, once.
TEST(Capture, RescanAfterEachFailureIsStored) {
    const struct {
        const char* what;
        IoCall call;
        int nth;
        FaultKind kind;
        std::string failure;
    } cases[] = {
        {"open", IO_OPEN, 1, FAILS, "10:15:03 Soubor " + FILE_NAME + " nalze zalozit!\r\n"},
        {"held by another", IO_OPEN, 1, HOLDS_LOCK,
         "10:15:03 Soubor " + FILE_NAME + " nalze zalozit!\r\n"},
        {"size", IO_SIZE, 1, FAILS, WRITE_FAILED},
        {"last byte", IO_READ, 1, FAILS, WRITE_FAILED},
        {"write", IO_WRITE, 1, FAILS, WRITE_FAILED},
        {"flush", IO_FLUSH, 1, FAILS, WRITE_FAILED},
        {"read-back", IO_READ, 2, FAILS, WRITE_FAILED},
        {"read-back short", IO_READ, 2, READS_SHORT, WRITE_FAILED},
    };
    for (const auto& c : cases) {
        StartStation();
        PutMemoryFile(FILE_NAME, "A\r\n");
        Fault(c.call, c.nth, c.kind, c.kind == HOLDS_LOCK ? BUSY_RETRIES + 1 : 1, 1);
        std::string screen = RunStation({Line("B"), Line("B")});
        EXPECT_EQ(screen, "Kod: " + c.failure + "Kod: " + Stored("B") + "Kod: \r\n") << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), "A\r\nB\r\n") << c.what;
    }
}

// A quiet station looks at its lines 5 s after its last entry, then at
// gaps that grow with their age up to 40 s, until they are five minutes
// old; a look that finds them standing takes no lock and writes nothing.
TEST(Capture, QuietStationLooksLessOftenAsItsLinesAge) {
    StartStation();
    std::string screen = RunStation({Line("A1"), Quiet(6 * 60 * 1000)});
    EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: \r\n");
    // Looks at 5, 10, 20, 40, 80, 120, ... 280 and 320 s, when the line is
    // let go: eleven opens beside the entry's own.
    EXPECT_EQ(CallsMade(IO_OPEN), 12);
    EXPECT_EQ(LockedOpens(), 1);
    EXPECT_EQ(CallsMade(IO_WRITE), 1);
    EXPECT_EQ(NextLookMs(CAPTURE.day), -1);
}

TEST(Capture, QuietLookWritesAgainALineWrittenOver) {
    StartStation();
    RunStation({Line("A1")});
    PutMemoryFile(FILE_NAME, "B1\r\nB2\r\n");
    ForgetScreen();
    FeedKeys({Quiet(5000), Line("A2")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_EQ(RecordedScreen(), "Kod: \r\n" + std::string("10:15:03 znovu zapsano A1 do ") +
                                    FILE_NAME + "\r\nKod: " + Stored("A2"));
    EXPECT_EQ(MemoryFile(FILE_NAME), "B1\r\nB2\r\nA1\r\nA2\r\n");
}

// A write whose flush and cut-back both failed may stand: before the
// program ends it is looked for, so that a restart's rescan is not stored
// twice, and the screen says when it could not be.
TEST(Capture, EndOfInputSettlesAnUnsureWrite) {
    const struct {
        const char* what;
        bool can_look;
        std::string last;
    } cases[] = {
        {"found standing", true, "10:15:03 zapsano A2 do " + FILE_NAME + "\r\n"},
        {"file gone from reach", false, "10:15:03 nejiste zapsano A2 do " + FILE_NAME + "\r\n"},
    };
    for (const auto& c : cases) {
        StartStation();
        Fault(IO_FLUSH, 2, FAILS);
        Fault(IO_CUT, 1, FAILS, 0);
        if (!c.can_look) Fault(IO_OPEN, 3, FAILS, 0);
        std::string screen = RunStation({Line("A1"), Line("A2")});
        EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: " + WRITE_FAILED + "Kod: \r\n" + c.last)
            << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\n") << c.what;
    }
}
