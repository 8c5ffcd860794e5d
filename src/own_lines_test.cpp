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
        at += code.size() + 2;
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
// entry 5 s after the last time, and those seen standing half an hour
// after their confirmation go.
TEST(OwnLines, AllAreLookedAtEveryFewSecondsAndKeptHalfAnHour) {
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
    EXPECT_EQ(Look(true, 1000 + 30 * 60 * 1000 - 1).mending, "");
    EXPECT_EQ(OWN.count, 300);
    EXPECT_EQ(Look(true, 1000 + 30 * 60 * 1000).mending, "");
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
    unsigned later = 1000 + 30 * 60 * 1000;
    EXPECT_EQ(Look(true, later).mending, "A1");
    EXPECT_EQ(Look(true, later + 1000).mending, "A1");
    // Lines of ours that still stand stay while others wait, for the
    // waiting lines' codes stand at their places too.
    Kept("A2\r\n85\r\nA1\r\nA2\r\n85\r\n", {"A2", "85", "A1", "A2", "85"}, 1000);
    PutMemoryFile(NAME, "A2\r\n85\r\nA1\r\nA2" + std::string(200, '7') + "\r\n");
    EXPECT_EQ(Look(true, later).mending, "A2 85");
    EXPECT_EQ(Look(true, later + 1000).mending, "A2 85");
}

// Where each kept line stands now, as "code@offset", oldest first.
static std::string KeptPlaces() {
    std::string places;
    for (int i = 0; i < OWN.count; i++) {
        Text entry;
        KeptEntry(OWN, i, entry);
        const OwnLine& line = OWN.lines[(OWN.first + i) % OWN_LINES_KEPT];
        places += (i > 0 ? " " : "") + Shown(entry) + "@" + std::to_string(line.offset);
    }
    return places;
}

// Each kept line where it stands in `file`, as "code@offset".
static std::string PlacesIn(const std::string& file, const std::vector<std::string>& codes) {
    std::string places;
    for (const std::string& code : codes) {
        size_t at = file.find("\n" + code + "\r\n");
        at = file.compare(0, code.size() + 2, code + "\r\n") == 0 ? 0 : at + 1;
        places += (places.empty() ? "" : " ") + code + "@" + std::to_string(at);
    }
    return places;
}

// A line deleted or inserted by hand moves every line after it by the
// same number of bytes: lines of ours that moved alike are followed where
// they stand now, and a line of ours taken out with the edit is let go.
// Only bytes written over in place, as a resent write leaves them, are
// written again, also after such an edit; and a line whose move no later
// line of ours shows, for its code may as well be another station's.
TEST(OwnLines, LinesMovedByAnEditAreFollowedAndOnlyThoseWrittenOverAreWrittenAgain) {
    const std::string file = "A1\r\nB1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\n";
    const std::vector<std::string> ours = {"A1", "A2", "A3", "A4"};
    const std::string pasted(3000, 'P');
    const struct {
        const char* what;
        std::string now;
        LookResult result;
        const char* mending;
        std::vector<std::string> kept;
    } cases[] = {
        {"another's line deleted", "A1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\n", LOOKED, "", ours},
        {"the first line deleted",
         "B1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\n",
         LOOKED,
         "",
         {"A2", "A3", "A4"}},
        {"a line inserted", "A1\r\nB1\r\nA2\r\nX\r\nB2\r\nA3\r\nB3\r\nA4\r\n", LOOKED, "", ours},
        {"a long paste", "A1\r\n" + pasted + "\r\nB1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\n", LOOKED, "",
         ours},
        // Between two edits one line of ours, whose move no later line
        // shows, and after it lines that moved by another amount: what
        // stands nowhere before them may as well be written over, so all
        // three are written again, and none is lost.
        {"a line deleted before one of ours, one inserted after it",
         "A1\r\nA2\r\nB2\r\nXYZ\r\nA3\r\nB3\r\nA4\r\n",
         LOOKED,
         "A2 A3 A4",
         {}},
        {"others appended after the edit", "A1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\nB4\r\nB5\r\nB6\r\n",
         LOOKED, "", ours},
        {"our own line deleted",
         "A1\r\nB1\r\nB2\r\nA3\r\nB3\r\nA4\r\n",
         LOOKED,
         "",
         {"A1", "A3", "A4"}},
        {"an edit, then a resend over one of ours",
         "A1\r\nA2\r\nB2\r\nR9\r\nB3\r\nA4\r\n",
         LOOKED,
         "A3",
         {"A1", "A2", "A4"}},
        {"an edit, then a resend over the newest",
         "A1\r\nA2\r\nB2\r\nA3\r\nB3\r\nR9\r\n",
         LOOKED,
         "A4",
         {"A1", "A2", "A3"}},
        // The same code in another station's line, the lines around ours
        // where they were: written over, not moved.
        {"a resend over ours, our code in another's line",
         "A1\r\nB1\r\nR9\r\nB2\r\nA3\r\nB3\r\nA4\r\nA2\r\n",
         LOOKED,
         "A2",
         {"A1", "A3", "A4"}},
        // Another station's resend, our codes among its lines one line
        // early: no edit took our first line out, so nothing moved.
        {"a resend holding our codes, shifted",
         "R\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\nZZZZZZ\r\n",
         LOOKED,
         "A1 A2 A3 A4",
         {}},
        {"the newest alone after the edit",
         "A1\r\nB1\r\nA2\r\nB2\r\nA3\r\nA4\r\nB9\r\n",
         LOOKED,
         "A4",
         {"A1", "A2", "A3"}},
        // Shorter, with a line of ours nowhere before its end: an edit, as
        // before lines were followed.
        {"our line before the newest deleted",
         "A1\r\nB1\r\nA2\r\nB2\r\nB3\r\nA4\r\n",
         LINES_LET_GO,
         "",
         {}},
    };
    // The same when the newest went with a write that outlived its lock:
    // with no edit on its way, it tells what any line does.
    for (bool late : {false, true}) {
        for (const auto& c : cases) {
            Kept(file, ours, 1000);
            if (late) MarkLateWrite(OWN, 24);
            PutMemoryFile(NAME, c.now);
            Looked looked = Look(false, 1000);
            EXPECT_EQ(looked.result, c.result) << c.what << late;
            EXPECT_EQ(looked.mending, c.mending) << c.what << late;
            // The lines written again are kept where they went before until
            // that write is made.
            if (looked.mending.empty()) {
                EXPECT_EQ(KeptPlaces(), PlacesIn(c.now, c.kept)) << c.what << late;
            }
            EXPECT_EQ(Look(false, 1000).mending, c.mending) << c.what << late;
        }
    }
}

// A write that outlived its lock is sent to where the file ended before:
// a hand edit made while it was on its way moved the lines before it, and
// it lands at its old offset all the same. The lines before it are
// followed to where the edit moved them, and it stands where it went; what
// it went over of ours is written again, as is every line written over.
TEST(OwnLines, ALateWriteAtItsPlaceFromBeforeAnEditStandsAndTheLinesBeforeItMoved) {
    // A5 went to the end after B4, late.
    const std::string file = "A1\r\nB1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\nB4\r\nA5\r\n";
    const std::vector<std::string> ours = {"A1", "A2", "A3", "A4", "A5"};
    const struct {
        const char* what;
        std::string now;
        const char* mending;
        std::vector<std::string> kept;
    } cases[] = {
        // B5 stored after the edit, at the end it left; A5 lands after it.
        {"another's line deleted", "A1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\nB4\r\nB5\r\nA5\r\n", "",
         ours},
        {"our own line deleted",
         "A1\r\nB1\r\nB2\r\nA3\r\nB3\r\nA4\r\nB4\r\nB5\r\nA5\r\n",
         "",
         {"A1", "A3", "A4", "A5"}},
        // A5 lands over B4, which the edit moved to where A5 went.
        {"a line inserted", "A1\r\nX9\r\nB1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\nA5\r\n", "", ours},
        // ... and over our own A4, moved there by a longer one.
        {"a longer line inserted, A5 over our moved line",
         "A1\r\nX9\r\nX8\r\nB1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA5\r\nB4\r\n",
         "A4",
         {}},
        {"no edit, a line of ours written over",
         "A1\r\nB1\r\nA2\r\nB2\r\nR9\r\nB3\r\nA4\r\nB4\r\nA5\r\n",
         "A3",
         {}},
        {"an edit, and a resend over one of ours that it moved",
         "A1\r\nA2\r\nB2\r\nR9\r\nB3\r\nA4\r\nB4\r\nB5\r\nA5\r\n",
         "A3",
         {}},
        {"an edit, and a resend over the late line",
         "A1\r\nA2\r\nB2\r\nA3\r\nB3\r\nA4\r\nB4\r\nB5\r\nR9\r\n",
         "A5",
         {}},
        // A late line standing where it went shows no move: A4, found one
        // line early with nothing of ours before A5 moved alike, may as
        // well be another station's A4.
        {"our newest before the late line moved alone",
         "A1\r\nB1\r\nA2\r\nB2\r\nA3\r\nA4\r\nB4\r\nB5\r\nA5\r\n",
         "A4",
         {}},
    };
    for (const auto& c : cases) {
        Kept(file, ours, 1000);
        MarkLateWrite(OWN, 32);
        PutMemoryFile(NAME, c.now);
        Looked looked = Look(false, 1000);
        EXPECT_EQ(looked.result, LOOKED) << c.what;
        EXPECT_EQ(looked.mending, c.mending) << c.what;
        if (looked.mending.empty()) {
            EXPECT_EQ(KeptPlaces(), PlacesIn(c.now, c.kept)) << c.what;
        }
        EXPECT_EQ(Look(false, 1000).mending, c.mending) << c.what;
    }
    // Once a look at all of them saw the late line standing, an edit moves
    // it with the lines before it: where it went, it shows that they did
    // not move, and their codes found earlier may be another station's.
    Kept(file, ours, 1000);
    MarkLateWrite(OWN, 32);
    EXPECT_EQ(Look(true, 1000).mending, "");
    PutMemoryFile(NAME, cases[0].now);
    EXPECT_EQ(Look(false, 1000).mending, "A2 A3 A4");
}

// A late write that wrote our lines again carries their codes: where it
// stands, our older lines found moved onto its bytes are its lines, not
// moved. A resend over the older ones leaves them to be written again.
TEST(OwnLines, OlderLinesAreNotFollowedOntoALateWriteOfTheirCodes) {
    Kept("A1\r\nA2\r\nB1\r\nA1\r\nA2\r\nA3\r\n", {"A1", "A2", "B1", "A1", "A2", "A3"}, 1000);
    MarkLateWrite(OWN, 12);
    PutMemoryFile(NAME, "A1\r0123456\r\nA1\r\nA2\r\nA3\r\n");
    Looked looked = Look(true, 1000);
    EXPECT_EQ(looked.result, LOOKED);
    EXPECT_EQ(looked.mending, "A1 A2 B1");
}

// In a file of a few codes that repeat, a line written over has its code
// again a line or two on, and so do the lines after it: they stand where
// they went, so nothing moved, and the line is written again.
TEST(OwnLines, RepeatingCodesWrittenOverAreNotTakenForMoved) {
    std::string file;
    std::vector<std::string> codes;
    for (int i = 0; i < 8; i++) {
        codes.push_back(i % 2 == 0 ? "A1" : "A2");
        file += codes.back() + "\r\n";
    }
    Kept(file, codes, 1000);
    PutMemoryFile(NAME, "85\r\n" + file.substr(4));
    EXPECT_EQ(Look(true, 1000).mending, "A1");
    // Our code again further on, and past it that of a line of ours written
    // over, which may as well have moved there by another amount: nothing
    // shows a move, and all are written again.
    Kept("0123456789012\r\n859\r\n859\r\n", {"0123456789012", "859", "859"}, 1000);
    PutMemoryFile(NAME, "0123456789012859\r\n0123456789012\r\nx x\r\n859\r\n");
    EXPECT_EQ(Look(true, 1000).mending, "0123456789012 859 859");
}

// A file cut back where our lines began took them all: the same codes
// before the new end are older lines, not ours moved, unless every line
// of ours after the first stands moved alike, as only an edit before them
// leaves them. Lines seen moved but one cannot tell a cut-back from an
// edit, and are written again.
TEST(OwnLines, LinesCutOffAreFollowedOnlyWhereAllMovedAlike) {
    const struct {
        const char* what;
        std::string before;  // the lines before ours
        std::vector<std::string> ours;
        std::string now;
        const char* mending;
    } cases[] = {
        {"older lines of our codes, one of ours not among them",
         "x x\r\nA1\r\nA2\r\nA1\r\n",
         {"x x", "A1", "A1", "A1"},
         "x x\r\nA1\r\nA2\r\nA1\r\n",
         "x x A1 A1 A1"},
        {"a long line deleted before ours",
         "0123456789-0123456789-0123456789\r\n",
         {"x x", "A1", "A2"},
         "x x\r\nA1\r\nA2\r\n",
         ""},
    };
    for (const auto& c : cases) {
        std::string file = c.before;
        for (const std::string& code : c.ours) file += code + "\r\n";
        ResetMemoryFiles();
        PutMemoryFile(NAME, file);
        memset(&OWN, 0, sizeof OWN);
        FileIdentity identity = OpenToLook();
        long long at = (long long)c.before.size();
        for (const std::string& code : c.ours) {
            KeepOwnLine(OWN, TextOf(NAME), identity, TextOf(code), at, 1000);
            at += (long long)code.size() + 2;
        }
        CloseDayFile();
        PutMemoryFile(NAME, c.now);
        EXPECT_EQ(Look(true, 1000).mending, c.mending) << c.what;
    }
}
