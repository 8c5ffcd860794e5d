#include "own_lines.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_day_file.h"
#include "test_text.h"

static const std::string NAME = "05-03-2014.txt";
static OwnLines OWN;
static Mending MENDING;

static FileIdentity OpenToLook() {
    EXPECT_EQ(OpenDayFileToLook(TextOf(NAME)), OPENED);
    FileIdentity identity;
    DayFileIdentity(&identity);
    return identity;
}

// The station kept `codes`, each at the offset where it stands in `file`.
static void Kept(const std::string& file, const std::vector<std::string>& codes, unsigned now) {
    ResetMemoryFiles();
    PutMemoryFile(NAME, file);
    memset(&OWN, 0, sizeof OWN);
    FileIdentity identity = OpenToLook();
    size_t at = 0;
    for (const std::string& code : codes) {
        at = file.find(code + "\r\n", at);
        while (at != 0 && file[at - 1] != '\n') at = file.find(code + "\r\n", at + 1);
        KeepOwnLine(OWN, TextOf(NAME), identity, TextOf(code), (long long)at, now);
    }
    CloseDayFile();
}

struct Looked {
    LookResult result;
    std::string mending;  // the codes to write again, space-separated
};

static Looked Look(bool all, unsigned now) {
    FileIdentity identity = OpenToLook();
    int last_byte;
    long long size = (long long)MemoryFile(NAME).size();
    LookResult result = LookAtOwnLines(OWN, TextOf(NAME), identity, size, all, now, MENDING,
                                       &last_byte);
    CloseDayFile();
    std::string mending;
    for (int m = 0; m < MENDING.count; m++)
        mending += (m > 0 ? " " : "") + Shown(MENDING.lines[m].entry);
    return {result, mending};
}

// A shorter file was cut back by a station that took back what it had
// written over our lines, when everything before its end still stands and
// it ends at a line end: the lines past the end are written again. Any
// other shorter file, or another file, is someone's edit.
TEST(OwnLines, ShorterFileIsACutBackOnlyWhenAllBeforeItsEndStands) {
    const std::string file = "X0\r\nA1\r\nX1\r\nA2\r\nA3\r\n";
    const struct {
        const char* what;
        std::string now;
        bool replaced;
        LookResult result;
        const char* mending;
    } cases[] = {
        {"as it was", file, false, LOOKED, ""},
        {"cut back to our line", "X0\r\nA1\r\nX1\r\n", false, LOOKED, "A2 A3"},
        {"cut back before another's line", "X0\r\nA1\r\n", false, LOOKED, "A2 A3"},
        {"cut back before all of ours", "X0\r\n", false, LOOKED, "A1 A2 A3"},
        {"cut back to nothing", "", false, LOOKED, "A1 A2 A3"},
        {"cut inside a line", "X0\r\nA1\r\nX1\r\nA2", false, LINES_LET_GO, ""},
        {"a line before the end changed", "X0\r\nB1\r\nX1\r\n", false, LINES_LET_GO, ""},
        {"saved anew by an editor", "X0\r\nA1\r\nX1\r\n", true, LINES_LET_GO, ""},
    };
    for (const auto& c : cases) {
        Kept(file, {"A1", "A2", "A3"}, 1000);
        if (c.replaced) ReplaceMemoryFile(NAME, c.now);
        else PutMemoryFile(NAME, c.now);
        Looked looked = Look(false, 1000);
        EXPECT_EQ(looked.result, c.result) << c.what;
        EXPECT_EQ(looked.mending, c.mending) << c.what;
        EXPECT_EQ(OWN.count, c.result == LINES_LET_GO ? 0 : 3) << c.what;
    }
}

// An entry reads only the newest lines; all of them are read at the first
// entry 5 s after the last time, and those seen standing five minutes
// after their confirmation go.
TEST(OwnLines, AllAreLookedAtEveryFewSecondsAndKeptFiveMinutes) {
    std::string file;
    std::vector<std::string> codes;
    for (int i = 0; i < 300; i++) {
        codes.push_back("A" + std::to_string(100 + i));
        file += codes.back() + "\r\n";
    }
    Kept(file, codes, 1000);
    PutMemoryFile(NAME, "B100\r\n" + file.substr(6));
    EXPECT_EQ(Look(false, 1000).mending, "");
    // The times the guides give, not the constants: a change shows here.
    EXPECT_EQ(Look(false, 1000 + 4999).mending, "");
    EXPECT_EQ(Look(false, 1000 + 5000).mending, "A100");

    Kept(file, codes, 1000);
    EXPECT_EQ(Look(true, 1000 + 5 * 60 * 1000 - 1).mending, "");
    EXPECT_EQ(OWN.count, 300);
    EXPECT_EQ(Look(true, 1000 + 5 * 60 * 1000).mending, "");
    EXPECT_EQ(OWN.count, 0);
}

// Lines whose entries wrap round the end of the kept bytes read back as
// they went, and the oldest make room at either bound.
TEST(OwnLines, BoundsDropTheOldestAndWrappedEntriesStillStand) {
    const std::string code(254, 'c');
    std::string file;
    std::vector<std::string> codes;
    for (int i = 0; i < 20000; i++) {
        std::string numbered = std::to_string(10000 + i) + code.substr(5);
        codes.push_back(numbered);
        file += numbered + "\r\n";
    }
    Kept(file, codes, 1000);
    EXPECT_LT(OWN.count, 20000);
    EXPECT_GT(OWN.count, OWN_BYTES_KEPT / 254 - 10);
    int kept = OWN.count;
    EXPECT_EQ(Look(true, 2000).mending, "");
    EXPECT_EQ(OWN.count, kept);
}

// More lines written over than one write takes: the rest at the next.
TEST(OwnLines, LinesPastOneWritesWorthWaitForTheNext) {
    std::string file;
    std::vector<std::string> codes;
    for (int i = 0; i < MENDING_CAPACITY + 10; i++) {
        codes.push_back("A" + std::to_string(1000 + i));
        file += codes.back() + "\r\n";
    }
    Kept(file, codes, 1000);
    PutMemoryFile(NAME, std::string(file.size() - 2, 'B') + "\r\n");
    Look(true, 1000);
    EXPECT_EQ(MENDING.count, MENDING_CAPACITY);
    EXPECT_TRUE(MENDING.more);
    EXPECT_EQ(Shown(MENDING.lines[0].entry), "A1000");
    // Written again at the end; the next entry, at once, finds the rest.
    std::string now = MemoryFile(NAME);
    for (int m = 0; m < MENDING.count; m++) now += Shown(MENDING.lines[m].entry) + "\r\n";
    PutMemoryFile(NAME, now);
    MoveMendedLines(OWN, MENDING, (long long)file.size(), 1000);
    EXPECT_EQ(KeptLineAt(OWN, (long long)file.size()), 10);
    EXPECT_EQ(Look(false, 1000).mending,
              "A1256 A1257 A1258 A1259 A1260 A1261 A1262 A1263 A1264 A1265");
}

// Lines old enough to go, but written over, stay until they are written
// again: a write of them that fails must not lose them.
TEST(OwnLines, AgedLinesWrittenOverStayUntilWrittenAgain) {
    Kept("A1\r\nA2\r\n", {"A1", "A2"}, 1000);
    PutMemoryFile(NAME, "B1\r\nA2\r\n");
    unsigned later = 1000 + 5 * 60 * 1000;
    EXPECT_EQ(Look(true, later).mending, "A1");
    EXPECT_EQ(Look(true, later + 1000).mending, "A1");
}
