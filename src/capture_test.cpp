#include "capture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_day_file.h"
#include "recording_console.h"
#include "recording_system_log.h"
#include "test_clock.h"
#include "test_text.h"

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

static void StartStation(bool piped = false) {
    SetInputPiped(piped);
    memset(&CAPTURE, 0, sizeof CAPTURE);
    ResetMemoryFiles();
    ResetTestClock();
    ForgetScreen();
    ForgetSystemLog();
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
         "A\r\n",
         2},
        {"empty line between",
         {Line("A"), Line(""), Line("A")},
         "Kod: " + Stored("A") + "Kod: 10:15:03 Kod: " + Stored("A") + "Kod: \r\n",
         "A\r\nA\r\n",
         0},
        {"only the line just before counts",
         {Line("A"), Line("B"), Line("A")},
         "Kod: " + Stored("A") + "Kod: " + Stored("B") + "Kod: " + Stored("A") + "Kod: \r\n",
         "A\r\nB\r\nA\r\n",
         0},
        {"case and spaces count",
         {Line("a"), Line("A"), Line("A "), Line(" A")},
         "Kod: " + Stored("a") + "Kod: " + Stored("A") + "Kod: " + Stored("A ") +
             "Kod: " + Stored(" A") + "Kod: \r\n",
         "a\r\nA\r\nA \r\n A\r\n",
         0},
        {"refused character",
         {Line("A"), Refused("A?"), Line("A")},
         "Kod: " + Stored("A") + "Kod: " + REFUSED + "Kod: " + DUPLICATE + "Kod: \r\n",
         "A\r\n",
         2},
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
// gaps that grow with their age up to 40 s, until they are half an hour
// old; a look that finds them standing takes no lock and writes nothing.
TEST(Capture, QuietStationLooksLessOftenAsItsLinesAge) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    std::string screen = RunStation({Line("A1"), Quiet(31 * 60 * 1000)});
    EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: \r\n");
    // Looks at 5, 10, 20, 40, 80, 120, ... 1760 and 1800 s, when the line
    // is let go: 48 opens beside the entry's own.
    EXPECT_EQ(CallsMade(IO_OPEN), 49);
    EXPECT_EQ(LockedOpens(), 1);
    EXPECT_FALSE(MemoryFileOpen());
    EXPECT_EQ(CallsMade(IO_WRITE), 1);
    EXPECT_EQ(NextLookMs(CAPTURE.day), -1);
}

// A quiet look at every kept line reads them in one request, however many
// they are, up to the bound of what is kept: on a share each read is at
// least one round trip.
TEST(Capture, QuietLookAtManyLinesIsOneRead) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    std::vector<Keys> keys;
    for (int i = 0; i < 20000; i++) keys.push_back(Line(std::to_string(5901234000000 + i)));
    FeedKeys(keys);
    while (CaptureEntry(CAPTURE)) {
    }
    int reads_before = CallsMade(IO_READ);
    int opens_before = CallsMade(IO_OPEN);
    FeedKeys({Quiet(5000), Line("C1")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_EQ(CallsMade(IO_OPEN) - opens_before, 2);
    // The look's one read; the entry's read of its newest lines and its
    // read-back.
    EXPECT_EQ(CallsMade(IO_READ) - reads_before, 1 + 2);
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
    EXPECT_FALSE(MemoryFileOpen());
}

// A write that outlived its lock lands over the lines another station
// stored meanwhile: it stands and is confirmed, and then the screen, with
// the alert, and the system's log say what it may have gone over. A write
// that was only slow says nothing.
TEST(Capture, LateWriteOverOthersLinesIsSaid) {
    const std::string warning = "10:15:03 ! Pozdni zapis do " + FILE_NAME +
                                " mohl prepsat cizi radky !\r\n";
    const struct {
        const char* what;
        FaultKind kind;
        std::string said;
        std::string file;
        std::vector<std::string> log;
    } cases[] = {
        {"late, over others' lines",
         LATE_WRITE,
         warning,
         "A1\r\nA2\r\nB2\r\n",
         {"warning: late write " + FILE_NAME +
          " at byte 4 (4 bytes, 420000 ms): 4 bytes of other stations follow it; it may have "
          "gone over their lines"}},
        {"slow only", SLOW_WRITE, "", "A1\r\nA2\r\n", {}},
    };
    for (const auto& c : cases) {
        StartStation();
        Fault(IO_WRITE, 2, c.kind, 1, 420000);
        std::string screen = RunStation({Line("A1"), Line("A2")});
        EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: " + Stored("A2") + c.said + "Kod: \r\n")
            << c.what;
        EXPECT_EQ(RecordedAlerts(), c.said.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), c.file) << c.what;
        EXPECT_EQ(RecordedSystemLog(), c.log) << c.what;
    }
}

// A hand edit made while a write was on its way moves the lines before
// it, and the write lands where the file ended before: told late, or found
// standing only at the next entry, it stands there, and the lines it left
// behind stand moved. Nothing is written again.
TEST(Capture, LinesMovedWhileALateWriteWasOnItsWayAreFollowed) {
    const struct {
        const char* what;
        int took_ms;
        bool unsure;
    } cases[] = {
        {"told late", 420000, false},
        {"found standing at the next entry", 0, true},
    };
    for (const auto& c : cases) {
        StartStation();
        PutMemoryFile(FILE_NAME, "B0\r\n");
        Fault(IO_WRITE, 3, LATE_WRITE_AFTER_EDIT, 1, c.took_ms);
        if (c.unsure) Fault(IO_FLUSH, 3, FAILS);
        if (c.unsure) Fault(IO_CUT, 1, FAILS);
        std::string screen = RunStation({Line("A1"), Line("A2"), Line("A3"), Line("A4")});
        EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\nB1\r\nA3\r\nA4\r\n") << c.what;
        EXPECT_EQ(screen.find("znovu"), std::string::npos) << c.what << screen;
        EXPECT_NE(screen.find(Stored("A4")), std::string::npos) << c.what << screen;
    }
}

// A write that could not be taken back and is found standing at the next
// entry is that entry when it is its rescan: confirmed, not written twice,
// and looked after where it stands, as the line written again with it is.
TEST(Capture, RescanOfAWriteFoundStandingIsNotWrittenAgain) {
    StartStation();
    Fault(IO_FLUSH, 2, FAILS);
    Fault(IO_CUT, 1, FAILS);
    FeedKeys({Line("A0"), Line("A1")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    PutMemoryFile(FILE_NAME, "B0\r\nA1\r\n");
    ForgetScreen();
    FeedKeys({Line("A1"), Line("A2")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_EQ(RecordedScreen(), "Kod: " + Stored("A1") + "10:15:03 znovu zapsano A0 do " +
                                    FILE_NAME + "\r\nKod: " + Stored("A2"));
    EXPECT_EQ(MemoryFile(FILE_NAME), "B0\r\nA1\r\nA0\r\nA2\r\n");
    PutMemoryFile(FILE_NAME, "B0\r\nB1\r\nB2\r\nB3\r\n");
    FeedKeys({Quiet(5000)});
    EXPECT_FALSE(CaptureEntry(CAPTURE));
    EXPECT_EQ(MemoryFile(FILE_NAME), "B0\r\nB1\r\nB2\r\nB3\r\nA1\r\nA0\r\nA2\r\n");
}

// An unsure write in yesterday's file is settled there at the first entry
// after midnight, and said so with that file's name.
TEST(Capture, UnsureWriteOfTheDayBeforeIsSettledInItsOwnFile) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    Fault(IO_FLUSH, 2, FAILS);
    Fault(IO_CUT, 1, FAILS);
    FeedKeys({Line("A1"), Line("A2")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    SetTestDate(2014, 3, 6);
    ForgetScreen();
    FeedKeys({Line("A2")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_EQ(RecordedScreen(), "Kod: 10:15:03 zapsano A2 do 06-03-2014.txt\r\n" + Stored("A2"));
    EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\n");
    EXPECT_EQ(MemoryFile("06-03-2014.txt"), "A2\r\n");
}

// More lines cut off than one write takes: all of them are written again,
// in their order, before the entry, and then stand.
TEST(Capture, ManyLinesCutOffAreAllWrittenAgainInOrder) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    std::vector<Keys> keys;
    std::string file;
    for (int i = 0; i < 600; i++) {
        keys.push_back(Line("A" + std::to_string(1000 + i)));
        file += "A" + std::to_string(1000 + i) + "\r\n";
    }
    FeedKeys(keys);
    while (CaptureEntry(CAPTURE)) {
    }
    EXPECT_EQ(MemoryFile(FILE_NAME), file);
    PutMemoryFile(FILE_NAME, "B1\r\n");
    ForgetScreen();
    FeedKeys({Line("A2000"), Quiet(5000)});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_EQ(MemoryFile(FILE_NAME), "B1\r\n" + file + "A2000\r\n");
    EXPECT_EQ(std::count(RecordedScreen().begin(), RecordedScreen().end(), '\n'), 601);
    int writes = CallsMade(IO_WRITE);
    EXPECT_FALSE(CaptureEntry(CAPTURE));
    EXPECT_EQ(CallsMade(IO_WRITE), writes);
    EXPECT_EQ(MemoryFile(FILE_NAME), "B1\r\n" + file + "A2000\r\n");
}

// The screen names exactly the lines written again, also when an older
// line is let go between two of the writes.
TEST(Capture, LinesWrittenAgainAreShownWhenAnOlderOneGoesMeanwhile) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    std::vector<Keys> keys = {Line("L0"), Quiet(299 * 1000)};
    for (int i = 1; i <= 600; i++) keys.push_back(Line("L" + std::to_string(i)));
    keys.push_back(Quiet(1000));
    FeedKeys(keys);
    while (CaptureEntry(CAPTURE)) {
    }
    std::string file = MemoryFile(FILE_NAME);
    PutMemoryFile(FILE_NAME, file.substr(0, file.find("L2\r\n")));
    ForgetScreen();
    FeedKeys({Line("85")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    std::string expected = "Kod: " + Stored("85");
    for (int i = 2; i <= 600; i++)
        expected += "10:15:03 znovu zapsano L" + std::to_string(i) + " do " + FILE_NAME + "\r\n";
    EXPECT_EQ(RecordedScreen(), expected);
}

// At either bound of the kept lines the entry after all of them were cut
// off makes room by letting the oldest go, just after it was written
// again: the screen still names it.
TEST(Capture, LinesWrittenAgainAtTheKeptLinesBoundAreAllShown) {
    const struct {
        const char* what;
        int entries;
        int padding;  // bytes each code is made longer by
    } cases[] = {
        {"131072 lines", OWN_LINES_KEPT + 1, 0},
        {"4 MiB", OWN_BYTES_KEPT / 240 + 1, 240},
    };
    for (const auto& c : cases) {
        StartStation();
        PutMemoryFile(FILE_NAME, "");
        std::vector<Keys> keys;
        for (int i = 0; i < c.entries; i++)
            keys.push_back(Line(std::to_string(100000 + i) + std::string((size_t)c.padding, 'x')));
        FeedKeys(keys);
        while (CaptureEntry(CAPTURE)) {
        }
        const OwnLines& own = CAPTURE.day.own;
        EXPECT_LT(KeptLineCount(own), c.entries) << c.what;
        std::string kept;
        std::string again;
        for (int i = 0; i < KeptLineCount(own); i++) {
            Text entry;
            KeptEntry(own, i, entry);
            kept += Shown(entry) + "\r\n";
            again += "10:15:03 znovu zapsano " + Shown(entry) + " do " + FILE_NAME + "\r\n";
        }
        PutMemoryFile(FILE_NAME, "");
        ForgetScreen();
        // As long as the others, so that it too needs the room of one.
        std::string last = "85" + std::string((size_t)c.padding, 'x');
        FeedKeys({Line(last)});
        EXPECT_TRUE(CaptureEntry(CAPTURE));
        EXPECT_EQ(MemoryFile(FILE_NAME), kept + last + "\r\n") << c.what;
        EXPECT_TRUE(RecordedScreen() == "Kod: " + Stored(last) + again) << c.what;
        EXPECT_EQ(std::count(RecordedScreen().begin(), RecordedScreen().end(), '\n'),
                  std::count(again.begin(), again.end(), '\n') + 1)
            << c.what;
    }
}

// A file cut back at every look under the lock would have the lines cut
// off written again for ever: the entry fails once the screen could not
// tell more of them, each one written is told, and the station goes on.
TEST(Capture, FileCutBackAtEveryLookDoesNotHoldTheStation) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    std::vector<Keys> keys;
    for (int i = 0; i < 600; i++) keys.push_back(Line("A" + std::to_string(1000 + i)));
    FeedKeys(keys);
    while (CaptureEntry(CAPTURE)) {
    }
    Fault(IO_SIZE, 1, CUTS_BACK, 0, 0);
    ForgetScreen();
    FeedKeys({Line("85")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    const std::string& screen = RecordedScreen();
    EXPECT_EQ(screen.substr(0, 5 + WRITE_FAILED.size()), "Kod: " + WRITE_FAILED);
    EXPECT_EQ(RecordedAlerts(), 1);
    long long told = std::count(screen.begin(), screen.end(), '\n') - 1;
    EXPECT_EQ(told, (long long)(CallsMade(IO_WRITE) - 600) * MENDING_CAPACITY);
    EXPECT_GT(told, (long long)(OWN_LINES_KEPT - 2 * MENDING_CAPACITY));
    // Each write takes the oldest of them again.
    std::string last = "10:15:03 znovu zapsano A1255 do " + FILE_NAME + "\r\n";
    EXPECT_EQ(screen.substr(screen.size() - last.size()), last);
    ClearFaults();
    FeedKeys({Line("86")});
    EXPECT_TRUE(CaptureEntry(CAPTURE));
    EXPECT_EQ(MemoryFile(FILE_NAME).substr(MemoryFile(FILE_NAME).size() - 6), "\r\n86\r\n");
}

// Kept lines that span more than one read are all read every 5 s before
// the lock is taken, and once more under it only when one does not stand.
TEST(Capture, WideLookIsReadBeforeTheLock) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    std::vector<Keys> keys;
    for (int i = 0; i < 3000; i++)
        keys.push_back(Line("A" + std::to_string(100000 + i) + std::string(30, 'x')));
    FeedKeys(keys);
    while (CaptureEntry(CAPTURE)) {
    }
    const struct {
        const char* what;
        bool overwrite;
        int locked_reads;
    } cases[] = {{"all stand", false, 1}, {"the oldest written over", true, 1}};
    for (const auto& c : cases) {
        AdvanceTestClock(5000);
        if (c.overwrite) {
            std::string file = MemoryFile(FILE_NAME);
            PutMemoryFile(FILE_NAME, "B" + file.substr(1));
        }
        int locked_before = LockedOpens();
        int opens_before = CallsMade(IO_OPEN);
        int reads_before = CallsMade(IO_READ);
        FeedKeys({Line("C" + std::to_string(c.overwrite))});
        EXPECT_TRUE(CaptureEntry(CAPTURE));
        EXPECT_EQ(CallsMade(IO_OPEN) - opens_before, 2) << c.what;
        EXPECT_EQ(LockedOpens() - locked_before, 1) << c.what;
        // The wide span, 120 KB, is one read; under the lock one read of the
        // newest lines, or of all of them again, and the read-back.
        EXPECT_EQ(CallsMade(IO_READ) - reads_before, 1 + c.locked_reads + 1) << c.what;
        bool mended = MemoryFile(FILE_NAME).find("A100000" + std::string(30, 'x') + "\r\nC1") !=
                      std::string::npos;
        EXPECT_EQ(mended, c.overwrite) << c.what;
    }
}

// A new file's name is flushed into its folder once, and so is that of an
// empty file another copy may have made and not flushed.
TEST(Capture, FolderIsFlushedForANewNameOnly) {
    const struct {
        const char* what;
        bool exists;
        const char* before;
        int folder_flushes;
    } cases[] = {
        {"made here", false, "", 1},
        {"found empty", true, "", 1},
        {"found with lines", true, "A0\r\n", 0},
    };
    for (const auto& c : cases) {
        StartStation();
        if (c.exists) PutMemoryFile(FILE_NAME, c.before);
        RunStation({Line("A1"), Line("A2"), Line("A3")});
        EXPECT_EQ(FolderFlushes(), c.folder_flushes) << c.what;
    }
}

// What is left of a write that could not be taken back goes under the
// next lock, and the next entry takes its place.
TEST(Capture, TornUnsureWriteIsTakenBackAtTheNextEntry) {
    using namespace std::string_literals;
    StartStation();
    PutMemoryFile(FILE_NAME, "A1\r\n");
    Fault(IO_WRITE, 1, CLAIMS_MORE, 1, 1);
    Fault(IO_CUT, 1, FAILS);
    std::string screen = RunStation({Line("A2"), Line("A3")});
    EXPECT_EQ(screen, "Kod: " + WRITE_FAILED + "Kod: " + Stored("A3") + "Kod: \r\n");
    EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA3\r\n");
}

// Zeros after the last line end are what a power cut leaves of an entry
// never confirmed; when they cannot be read whole the entry fails and
// writes nothing.
TEST(Capture, ZeroTailThatCannotBeReadFailsTheEntry) {
    using namespace std::string_literals;
    StartStation();
    PutMemoryFile(FILE_NAME, "A1\r\n\0\0\0"s);
    Fault(IO_READ, 2, FAILS);
    std::string screen = RunStation({Line("A2"), Line("A2")});
    EXPECT_EQ(screen, "Kod: " + WRITE_FAILED + "Kod: " + Stored("A2") + "Kod: \r\n");
    EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\n");
}

// A write whose flush and cut-back both failed may stand: before the
// program ends it is looked for, so that a restart's rescan is not stored
// twice, and the screen says when it could not be.
// A station that ends makes one last look first: a line written over in
// place since its last look is written again before it goes, and nothing
// is written when all stand.
TEST(Capture, EndOfInputLooksOnceMore) {
    const struct {
        const char* what;
        std::string file;
        std::string said;
        std::string after;
    } cases[] = {
        {"all stand", "A1\r\nA2\r\nA3\r\n", "", "A1\r\nA2\r\nA3\r\n"},
        {"one written over", "A1\r\nB2\r\nA3\r\n",
         "10:15:03 znovu zapsano A2 do " + FILE_NAME + "\r\n", "A1\r\nB2\r\nA3\r\nA2\r\n"},
    };
    for (const auto& c : cases) {
        StartStation();
        FeedKeys({Line("A1"), Line("A2"), Line("A3")});
        for (int i = 0; i < 3; i++) EXPECT_TRUE(CaptureEntry(CAPTURE)) << c.what;
        PutMemoryFile(FILE_NAME, c.file);
        ForgetScreen();
        EXPECT_FALSE(CaptureEntry(CAPTURE)) << c.what;
        EndCapture(CAPTURE);
        EXPECT_EQ(RecordedScreen(), "Kod: \r\n" + c.said) << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), c.after) << c.what;
    }
}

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
        PutMemoryFile(FILE_NAME, "");
        Fault(IO_FLUSH, 2, FAILS);
        Fault(IO_CUT, 1, FAILS, 0);
        if (!c.can_look) Fault(IO_OPEN, 3, FAILS, 0);
        std::string screen = RunStation({Line("A1"), Line("A2")});
        EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: " + WRITE_FAILED + "Kod: \r\n" + c.last)
            << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\n") << c.what;
    }
}

// What the screen cannot tell apart, the report does: a write that may
// stand is unsure, not failed; and it names the entry, its file and the
// call that failed last: for an unsure write, the cut-back's.
TEST(Capture, ReportSaysWhatBecameOfTheEntry) {
    const struct {
        const char* what;
        IoCall call;  // the first such call fails; IO_CALLS: none does
        EntryOutcome outcome;
        std::string cause;
    } cases[] = {
        {"stored", IO_CALLS, ENTRY_STORED, ""},
        {"open fails", IO_OPEN, FILE_NOT_OPENED, "open"},
        {"write fails", IO_WRITE, ENTRY_NOT_WRITTEN, "write"},
        {"flush and cut-back fail", IO_FLUSH, ENTRY_UNSURE, "cut"},
    };
    for (const auto& c : cases) {
        StartStation();
        PutMemoryFile(FILE_NAME, "A\r\n");
        if (c.call != IO_CALLS) Fault(c.call, 1, FAILS);
        if (c.outcome == ENTRY_UNSURE) Fault(IO_CUT, 1, FAILS);
        DayFileReport report = StoreEntry(CAPTURE.day, TextOf("B"));
        EXPECT_EQ(report.outcome, c.outcome) << c.what;
        EXPECT_EQ(Shown(report.entry), "B") << c.what;
        EXPECT_EQ(Shown(report.file), FILE_NAME) << c.what;
        EXPECT_EQ(report.written_again, 0) << c.what;
        EXPECT_FALSE(report.stored_late) << c.what;
        EXPECT_EQ(report.cause.call ? report.cause.call : "", c.cause) << c.what;
    }
}

// Each failure, unsure write and write of lines again is one line of the
// system log, with the system's words for its cause; a stored entry none.
TEST(Capture, SystemLogGetsALineForEachFailure) {
    const std::string in = " " + FILE_NAME + ": ";
    const struct {
        const char* what;
        IoCall call;
        int nth;
        FaultKind kind;
        bool written_over;  // the line stored first, by another station
        std::string log;    // the one line, or none
    } cases[] = {
        {"stored", IO_CALLS, 0, FAILS, false, ""},
        {"open fails", IO_OPEN, 1, FAILS, false, "error: open" + in + "error 5"},
        {"held by another", IO_OPEN, 1, HOLDS_LOCK, false, "error: lock" + in + "error 5"},
        {"write fails", IO_WRITE, 1, FAILS, false, "error: write" + in + "error 5"},
        {"read-back short", IO_READ, 2, READS_SHORT, false,
         "error: write" + in + "the file did not read back as written"},
        {"flush and cut fail", IO_CUT, 1, FAILS, false,
         "error: cut" + in + "error 5; the write may stand, and is looked for at the next entry"},
        {"written over", IO_CALLS, 0, FAILS, true,
         "warning: write again" + in + "another station wrote over or cut off 1 of its lines"},
    };
    for (const auto& c : cases) {
        StartStation();
        PutMemoryFile(FILE_NAME, "A\r\n");
        FeedKeys({Line("B")});
        EXPECT_TRUE(CaptureEntry(CAPTURE));
        if (c.call == IO_CUT) Fault(IO_FLUSH, 1, FAILS);
        int times = c.kind == HOLDS_LOCK ? BUSY_RETRIES + 1 : 1;
        if (c.call != IO_CALLS) Fault(c.call, c.nth, c.kind, times, 1);
        if (c.written_over) PutMemoryFile(FILE_NAME, "A\r\nX\r\n");
        ForgetSystemLog();
        FeedKeys({Line("C")});
        EXPECT_TRUE(CaptureEntry(CAPTURE));
        std::vector<std::string> log;
        if (!c.log.empty()) log.push_back(c.log);
        EXPECT_EQ(RecordedSystemLog(), log) << c.what;
    }
}

// An unsure write that cannot be looked for before the program ends is
// left unsure, and the log says why.
TEST(Capture, SystemLogSaysAnEntryLeftUnsureAtTheEnd) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    Fault(IO_FLUSH, 2, FAILS);
    Fault(IO_CUT, 1, FAILS, 0);
    Fault(IO_OPEN, 3, FAILS, 0);
    RunStation({Line("A1"), Line("A2")});
    const std::string in = " " + FILE_NAME + ": error 5";
    EXPECT_EQ(RecordedSystemLog(),
              (std::vector<std::string>{
                  "error: cut" + in + "; the write may stand, and is looked for at the next entry",
                  "error: open" + in + "; the entry is left unsure"}));
}

// A quiet look that finds an unsure write standing says that it was stored
// after all: the screen's failure no longer holds.
TEST(Capture, QuietLookThatFindsAnUnsureWriteSaysItWasStored) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    Fault(IO_FLUSH, 2, FAILS);
    Fault(IO_CUT, 1, FAILS);
    std::string screen = RunStation({Line("A1"), Line("A2"), Quiet(5000)});
    EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: " + WRITE_FAILED + "Kod: \r\n" + Stored("A2") +
                          "Kod: \r\n");
    EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\n");
}

// A part of a failed write that could not be cut, which another station's
// entry then closes with the line end it lacks, reads as a code of its own:
// whichever settles it says so, with the alert, and logs the place.
TEST(Capture, TornPartClosedByAnotherStationIsTold) {
    const std::string torn = "10:15:03 ! Zlomek zapisu mohl zustat v " + FILE_NAME +
                             " jako radek !\r\n";
    const struct {
        const char* what;
        std::vector<Keys> keys;
        std::string screen;
        std::string file;
    } cases[] = {
        {"next entry", {Line("A3")}, "Kod: " + Stored("A3") + torn + "Kod: \r\n", "A3\r\n"},
        {"quiet look", {Quiet(5000)}, "Kod: \r\n" + torn + "Kod: \r\n", ""},
        {"end of input", {}, "Kod: \r\n" + torn, ""},
    };
    for (const auto& c : cases) {
        StartStation();
        PutMemoryFile(FILE_NAME, "A1\r\n");
        Fault(IO_WRITE, 1, WRITES_PART, 1, 1);
        Fault(IO_CUT, 1, FAILS);
        FeedKeys({Line("A2")});
        EXPECT_TRUE(CaptureEntry(CAPTURE));
        PutMemoryFile(FILE_NAME, "A1\r\nA\r\nB1\r\n");
        ForgetSystemLog();
        EXPECT_EQ(RunStation(c.keys), "Kod: " + WRITE_FAILED + c.screen) << c.what;
        EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA\r\nB1\r\n" + c.file) << c.what;
        EXPECT_EQ(RecordedSystemLog(),
                  (std::vector<std::string>{"error: settle " + FILE_NAME +
                                            ": a part of a failed write stands as a line at byte "
                                            "4, other stations' lines after it"}))
            << c.what;
    }
}

// While an unsure write cannot be settled, no entry is written: its rescan
// would stand twice.
TEST(Capture, NoEntryIsWrittenWhileAnUnsureWriteCannotBeSettled) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    Fault(IO_FLUSH, 2, FAILS, 2);
    Fault(IO_CUT, 1, FAILS);
    std::string screen = RunStation({Line("A1"), Line("A2"), Line("A2")});
    EXPECT_EQ(screen, "Kod: " + Stored("A1") + "Kod: " + WRITE_FAILED + "Kod: " + WRITE_FAILED +
                          "Kod: \r\n" + Stored("A2"));
    EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\n");
}

// A day file another station holds is tried again every 2 ms for a quarter
// of a second before the entry fails.
TEST(Capture, HeldFileIsTriedAgainEvery2MsForAQuarterSecond) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    Fault(IO_OPEN, 1, HOLDS_LOCK, 0);
    std::string screen = RunStation({Line("A1")});
    EXPECT_EQ(screen, "Kod: 10:15:03 Soubor " + FILE_NAME + " nalze zalozit!\r\nKod: \r\n");
    EXPECT_EQ(TestClockSlept(), 250u);
    EXPECT_EQ(CallsMade(IO_OPEN), 1 + 125);
}

// A held file is tried every 2 ms for a quarter of a second at the
// keyboard and for 5 s from a pipe, the sleeps counted, and no longer than
// four times that with the tries where each try is slow. Every 8 ms since
// the station's last turn, up to where its try reaches the server, take it
// a place ahead, up to the last of its half of the places; a station that
// never had a turn stands there at once. A typed code's half lies ahead.
// Past half the wait it stands behind nobody.
TEST(Capture, HeldFileIsWaitedForAsLongAsTheInputAllows) {
    const std::string HELD = "10:15:03 Soubor " + FILE_NAME + " nalze zalozit!\r\n";
    const int TYPED = WAIT_PLACES / 2;
    const int LAST = WAIT_PLACES / 2 - 1;
    const struct {
        const char* what;
        bool piped;
        bool after_a_turn;  // a code stored just before
        int held_tries;     // the first open's included
        unsigned lock_cost_ms;
        std::string screen;
        unsigned slept;
        size_t tries;   // after the first open
        size_t placed;  // of them, before half the wait
        int first_place, last_place;
    } cases[] = {
        {"typed, let go in time", false, true, 50, 0, Stored("A1"), 100, 50, 50, TYPED, TYPED + 12},
        {"typed, held on", false, true, 0, 0, HELD, 250, 125, 62, TYPED, TYPED + 15},
        {"typed, the first code", false, false, 0, 0, HELD, 250, 125, 62, TYPED + LAST,
         TYPED + LAST},
        {"piped, let go after a second", true, true, 500, 0, Stored("A1"), 1000, 500, 500, 0, 125},
        {"piped, held on", true, true, 0, 0, HELD, 5000, 2500, 1249, 0, LAST},
        // A try's place is where it stands when it arrives, one try's time
        // on: 102 ms after the first open, and 100 ms more.
        {"typed, slow share", false, true, 0, 100, HELD, 18, 9, 9, TYPED + 25, TYPED + LAST},
    };
    for (const auto& c : cases) {
        StartStation(c.piped);
        SleepOnTheClockOnly();
        PutMemoryFile(FILE_NAME, "");
        SetLockCost(c.lock_cost_ms);
        std::vector<Keys> keys = {Line("A1")};
        if (c.after_a_turn) keys.insert(keys.begin(), Line("A0"));
        Fault(IO_OPEN, c.after_a_turn ? 2 : 1, HOLDS_LOCK, c.held_tries);
        std::string screen = RunStation(keys);
        EXPECT_EQ(screen, std::string(c.after_a_turn ? "Kod: " + Stored("A0") : "") +
                              "Kod: " + c.screen + "Kod: \r\n")
            << c.what;
        EXPECT_EQ(TestClockSlept(), c.slept) << c.what;
        std::vector<int> places = WaitPlaces();
        ASSERT_EQ(places.size(), c.tries) << c.what;
        EXPECT_TRUE(std::all_of(places.begin() + (long)c.placed, places.end(), [](int place) {
            return place == FIRST_IN_LINE;
        })) << c.what;
        places.resize(c.placed);
        EXPECT_EQ(places.front(), c.first_place) << c.what;
        EXPECT_EQ(places.back(), c.last_place) << c.what;
        EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << c.what;
        EXPECT_FALSE(MemoryFileOpen()) << c.what;
    }
}

// A station alone asks the share nothing beyond its lock; one that found
// the file held in the last minute lets the stations waiting go first,
// and stops once a minute passed without.
TEST(Capture, StationThatMetNeighboursLetsThoseWaitingGoFirst) {
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    RunStation({Line("A1"), Quiet(70000), Line("A2")});
    EXPECT_EQ(OpensBehindWaiters(), 0);
    StartStation();
    PutMemoryFile(FILE_NAME, "");
    Fault(IO_OPEN, 1, HOLDS_LOCK);
    RunStation({Line("A1"), Line("A2"), Quiet(30000), Line("A3"), Quiet(61000), Line("A4")});
    EXPECT_EQ(MemoryFile(FILE_NAME), "A1\r\nA2\r\nA3\r\nA4\r\n");
    EXPECT_EQ(OpensBehindWaiters(), 2);
}

// The end of the input tells whether a code given a failure line is still
// not stored: not after its rescan or its write found standing; a
// duplicate and an empty line are no failures.
TEST(Capture, RunTellsWhetherEveryCodeWasStored) {
    const int PIPED_TRIES = PIPED_BUSY_WAIT_MS / BUSY_RETRY_MS + 1;
    const struct {
        const char* what;
        std::vector<Keys> keys;
        IoCall call;
        int nth;
        FaultKind kind;
        int times;
        bool every_code_stored;
    } cases[] = {
        {"stored, duplicate, empty",
         {Line("A1"), Line("A1"), Line(""), Line("A2")},
         IO_CALLS,
         0,
         FAILS,
         0,
         true},
        {"file held", {Line("A1"), Line("A2")}, IO_OPEN, 1, HOLDS_LOCK, PIPED_TRIES, false},
        {"held, then rescanned",
         {Line("A1"), Line("A1")},
         IO_OPEN,
         1,
         HOLDS_LOCK,
         PIPED_TRIES,
         true},
        {"write failed, a code later", {Line("A1"), Line("A2")}, IO_WRITE, 1, FAILS, 1, false},
        {"character refused",
         {Line("A1"), Refused("A?"), Line("A1")},
         IO_CALLS,
         0,
         FAILS,
         0,
         false},
        {"unsure, found standing at the end",
         {Line("A1"), Line("A2")},
         IO_FLUSH,
         2,
         FAILS,
         1,
         true},
        {"unsure, file gone from reach", {Line("A1"), Line("A2")}, IO_FLUSH, 2, FAILS, 1, false},
    };
    for (const auto& c : cases) {
        StartStation(true);
        SleepOnTheClockOnly();
        PutMemoryFile(FILE_NAME, "");
        if (c.call != IO_CALLS) Fault(c.call, c.nth, c.kind, c.times);
        if (c.call == IO_FLUSH) Fault(IO_CUT, 1, FAILS, 0);
        if (c.call == IO_FLUSH && !c.every_code_stored) Fault(IO_OPEN, 3, FAILS, 0);
        RunStation(c.keys);
        EXPECT_EQ(EveryCodeStored(CAPTURE), c.every_code_stored) << c.what;
    }
}
