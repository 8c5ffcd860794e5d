#include "checked_append.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "memory_day_file.h"
#include "test_text.h"

static const std::string NAME = "05-03-2014.txt";
static Append APPEND;
static UnsureWrite UNSURE;
static char SCRATCH[APPEND_CAPACITY + 1];

// "A2\r\n" at the end of "A1\r\n", in the open and locked file.
static void PrepareA2() {
    ResetMemoryFiles();
    PutMemoryFile(NAME, "A1\r\n");
    bool created = false;
    ASSERT_EQ(OpenDayFile(TextOf(NAME), OPEN_EXISTING_FILE, FIRST_IN_LINE, &created), OPENED);
    memset(&APPEND, 0, sizeof APPEND);
    APPEND.offset = 4;
    memcpy(APPEND.bytes, "A2\r\n", 4);
    APPEND.count = 4;
}

// One rule whatever failed: what reads back as ours, or zeros where a write
// that claimed more than it stored skipped, is taken back; only what could
// not be cut may stand.
TEST(CheckedAppend, CountsOnlyWhatReadsBackAndTakesBackTheRest) {
    const struct {
        const char* what;
        IoCall call;
        FaultKind kind;
        int bytes;
        IoCall then_fails;  // a second call that fails, or IO_CALLS
        int then_nth;
        WriteResult result;
        const char* file;
    } cases[] = {
        {"no fault", IO_CALLS, FAILS, 0, IO_CALLS, 0, WRITTEN, "A1\r\nA2\r\n"},
        {"write fails", IO_WRITE, FAILS, 0, IO_CALLS, 0, NOT_WRITTEN, "A1\r\n"},
        {"flush fails", IO_FLUSH, FAILS, 0, IO_CALLS, 0, NOT_WRITTEN, "A1\r\n"},
        {"read-back fails", IO_READ, FAILS, 0, IO_CALLS, 0, NOT_WRITTEN, "A1\r\n"},
        {"read-back short", IO_READ, READS_SHORT, 2, IO_CALLS, 0, NOT_WRITTEN, "A1\r\n"},
        {"write claims a byte it did not store", IO_WRITE, CLAIMS_MORE, 1, IO_CALLS, 0, NOT_WRITTEN,
         "A1\r\n"},
        {"write claims it all", IO_WRITE, CLAIMS_MORE, 4, IO_CALLS, 0, NOT_WRITTEN, "A1\r\n"},
        {"write fails partway, the size claims it all", IO_WRITE, WRITES_PART, 3, IO_CALLS, 0,
         NOT_WRITTEN, "A1\r\n"},
        {"flush fails, size unknown", IO_FLUSH, FAILS, 0, IO_SIZE, 1, MAYBE_WRITTEN,
         "A1\r\nA2\r\n"},
        {"flush fails, cut-back fails", IO_FLUSH, FAILS, 0, IO_CUT, 1, MAYBE_WRITTEN,
         "A1\r\nA2\r\n"},
        {"nothing reads back", IO_READ, FAILS, 0, IO_READ, 2, MAYBE_WRITTEN, "A1\r\nA2\r\n"},
        {"another line after ours", IO_FLUSH, OTHERS_APPEND, 0, IO_CALLS, 0, MAYBE_WRITTEN,
         "A1\r\nA2\r\nB9\r\n"},
    };
    for (const auto& c : cases) {
        PrepareA2();
        if (c.call != IO_CALLS) Fault(c.call, 1, c.kind, 1, c.bytes);
        if (c.then_fails != IO_CALLS) Fault(c.then_fails, c.then_nth, FAILS);
        WriteCheck check;
        EXPECT_EQ(WriteAppend(APPEND, false, SCRATCH, &check), c.result) << c.what;
        EXPECT_EQ(MemoryFile(NAME), c.file) << c.what;
        CloseDayFile();
    }
}

// A write that stands and took longer than a lock is trusted is checked
// for what follows it: another station's lines past it, which a write that
// outlived its lock lands over, in the size the server gives. A quicker
// write asks for no size: the owners of what it went over write it again.
TEST(CheckedAppend, ALateWriteIsCheckedForLinesAfterIt) {
    const struct {
        const char* what;
        FaultKind kind;  // of the write; FAILS for none
        int took_ms;
        long long bytes_after;
        int sizes_asked;
        const char* file;
    } cases[] = {
        {"quick, nothing after", FAILS, 0, 0, 0, "A1\r\nA2\r\n"},
        {"slow, nothing after", SLOW_WRITE, 60000, 0, 1, "A1\r\nA2\r\n"},
        {"late, over others' lines", LATE_WRITE, 420000, 4, 1, "A1\r\nA2\r\nB2\r\n"},
        {"as long as a lock is trusted", LATE_WRITE, (int)LOCK_TRUSTED_MS, 4, 1,
         "A1\r\nA2\r\nB2\r\n"},
        {"just under it", LATE_WRITE, (int)LOCK_TRUSTED_MS - 1, 0, 0, "A1\r\nA2\r\nB2\r\n"},
    };
    for (const auto& c : cases) {
        PrepareA2();
        if (c.kind != FAILS) Fault(IO_WRITE, 1, c.kind, 1, c.took_ms);
        WriteCheck check;
        EXPECT_EQ(WriteAppend(APPEND, false, SCRATCH, &check), WRITTEN) << c.what;
        EXPECT_EQ(check.took_ms, (unsigned)c.took_ms) << c.what;
        EXPECT_EQ(check.bytes_after, c.bytes_after) << c.what;
        EXPECT_EQ(CallsMade(IO_SIZE), c.sizes_asked) << c.what;
        EXPECT_EQ(MemoryFile(NAME), c.file) << c.what;
        CloseDayFile();
    }
}

// Under the next lock: the whole write standing counts as stored; what is
// left of it is taken back; another station's bytes in its place stay.
TEST(CheckedAppend, UnsureWriteIsSettledByWhatStands) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string file;
        bool same_file;
        IoCall fails;
        SettleResult result;
        std::string after;
    } cases[] = {
        {"standing", "A1\r\nA2\r\n", true, IO_CALLS, FOUND_STORED, "A1\r\nA2\r\n"},
        {"standing, others after", "A1\r\nA2\r\nB1\r\n", true, IO_CALLS, FOUND_STORED,
         "A1\r\nA2\r\nB1\r\n"},
        {"standing but not on the disk", "A1\r\nA2\r\n", true, IO_FLUSH, NOT_SETTLED,
         "A1\r\nA2\r\n"},
        {"never landed", "A1\r\n", true, IO_CALLS, FOUND_GONE, "A1\r\n"},
        {"cut, but not on the disk", "A1\r\n", true, IO_FLUSH, NOT_SETTLED, "A1\r\n"},
        {"a torn part of it", "A1\r\n\0\0\r\n"s, true, IO_CALLS, FOUND_GONE, "A1\r\n"},
        {"another station's line", "A1\r\nB1\r\n", true, IO_CALLS, FOUND_GONE, "A1\r\nB1\r\n"},
        {"another station's line, begun as ours", "A1\r\nA3\r\n", true, IO_CALLS, FOUND_GONE,
         "A1\r\nA3\r\n"},
        // The torn part cannot go without the line after it, and never
        // becomes the entry, but stands as a line of its own: told.
        {"a torn part of it, another line after", "A1\r\n\0\0\r\nB1\r\n"s, true, IO_CALLS,
         FOUND_TORN, "A1\r\n\0\0\r\nB1\r\n"s},
        {"a part of it, closed by another station's line end", "A1\r\nA\r\nB1\r\n", true, IO_CALLS,
         FOUND_TORN, "A1\r\nA\r\nB1\r\n"},
        {"another file", "A1\r\nA2\r\n", false, IO_CALLS, FOUND_GONE, "A1\r\nA2\r\n"},
        {"unreadable", "A1\r\nA2\r\n", true, IO_READ, NOT_SETTLED, "A1\r\nA2\r\n"},
    };
    for (const auto& c : cases) {
        PrepareA2();
        memset(&UNSURE, 0, sizeof UNSURE);
        UNSURE.pending = true;
        UNSURE.file = TextOf(NAME);
        DayFileIdentity(&UNSURE.identity);
        UNSURE.append = APPEND;
        PutMemoryFile(NAME, c.file);
        FileIdentity now = UNSURE.identity;
        if (!c.same_file) now.index++;
        if (c.fails != IO_CALLS) Fault(c.fails, 1, FAILS, 0);
        long long size = (long long)c.file.size();
        EXPECT_EQ(SettleUnsureWrite(UNSURE, TextOf(NAME), now, size, false, SCRATCH), c.result)
            << c.what;
        EXPECT_EQ(MemoryFile(NAME), c.after) << c.what;
        CloseDayFile();
    }
}
