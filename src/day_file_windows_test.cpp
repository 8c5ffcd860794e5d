// The share mode and the lock of the day file: another writer or another
// station's lock keeps us out, a reader that lets writers in does not.
#include <windows.h>

#include <thread>

#include "day_file.h"
#include "day_file_io.h"
#include "day_file_test.h"
#include "recording_console.h"

namespace {

// One way of holding the file open from outside: `access` and `share` go straight to CreateFileA,
// and `expected` is what OpenDayFile must return while that handle stays open. `what` only labels
// a failed check.
struct Holder {
    const char* what;
    DWORD access;
    DWORD share;
    OpenResult expected;
};

// Its share mode permits both reading and writing, so only its write access can keep us out.
const Holder WRITER = {"writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       HELD_BY_ANOTHER_WRITER};
const Holder OPEN_READER = {"reader that lets writers in", GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPENED};
// Windows checks sharing both ways: the second holder only reads, yet its share mode lacks
// FILE_SHARE_WRITE, so it counts as another writer too.
const Holder HOLDERS[] = {
    WRITER,
    {"reader that refuses writers", GENERIC_READ, FILE_SHARE_READ, HELD_BY_ANOTHER_WRITER},
    OPEN_READER,
};

// OPEN_EXISTING never creates the file, so a missing one gives INVALID_HANDLE_VALUE. The caller
// closes the handle.
HANDLE Hold(const std::string& name, const Holder& holder) {
    return CreateFileA(name.c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What another station holds while it writes: the whole-file lock, on a
// handle whose share mode alone would let us in.
HANDLE HoldLocked(const std::string& name) {
    HANDLE file = Hold(name, OPEN_READER);
    OVERLAPPED whole = {};
    // Offset 0 with both length halves at MAXDWORD covers every byte, including those appended
    // later. Closing the handle releases the lock.
    LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    return file;
}

// Reads once from the handle's current position, at most 256 bytes. A failed read leaves `got` at
// 0 and gives an empty string.
std::string ReadAll(HANDLE file) {
    char bytes[256];
    DWORD got = 0;
    ReadFile(file, bytes, sizeof bytes, &got, nullptr);
    return std::string(bytes, got);
}

TEST_F(DayFileTest, OthersHoldingTheFileDecideWhetherWeMayOpenIt) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    for (const Holder& holder : HOLDERS) {
        HANDLE other = Hold(name, holder);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << holder.what;
        bool created = false;
        OpenResult result = OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, &created);
        EXPECT_EQ(result, holder.expected) << holder.what;
        // Only a successful open is closed, so that our own handle does not meet the next holder
        // in the loop.
        if (result == OPENED) CloseDayFile();
        CloseHandle(other);
    }
}

TEST_F(DayFileTest, AnotherStationsLockIsWaitedOnThenReported) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    HANDLE other = HoldLocked(name);
    bool created = false;
    EXPECT_EQ(OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, &created), HELD_BY_ANOTHER_WRITER);
    // The lock outlasts this whole call, so waiting cannot help and 859 must be missing from the
    // contents checked at the end.
    EXPECT_FALSE(Store("859"));
    EXPECT_EQ(RecordedScreen(), "Soubor " + name + " nalze zalozit!\r\n");
    // The handle is captured by value and closed after 60 ms, while Store is expected to be still
    // trying.
    std::thread release([other] {
        Sleep(60);
        CloseHandle(other);
    });
    ForgetScreen();
    bool stored = Store("860");
    release.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(Contents(name), "1\r\n860\r\n");
}

TEST_F(DayFileTest, AFolderOfThatNameIsNoBusyFile) {
    std::string name = TodaysName();
    // Windows refuses a plain open of a folder with an access error, not a sharing violation, so
    // the result must differ from that of a held file.
    ASSERT_TRUE(CreateDirectoryA(name.c_str(), nullptr));
    bool created = false;
    EXPECT_EQ(OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, &created), CANNOT_OPEN);
}

TEST_F(DayFileTest, WhileWeHoldTheFileOthersMayReadButNotWrite) {
    std::string name = TodaysName();
    bool created = false;
    ASSERT_EQ(OpenDayFile(TextOf(name), CREATE_NEW_FILE, &created), OPENED);
    EXPECT_TRUE(created);
    HANDLE reader = Hold(name, OPEN_READER);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE writer = Hold(name, WRITER);
    // Read before any check runs, since a later call could overwrite the thread's last error.
    DWORD error = GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, (DWORD)ERROR_SHARING_VIOLATION);
    CloseDayFile();
    // The EXPECT checks above do not stop the test, so either handle may be valid or not here.
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST_F(DayFileTest, AnotherWriterLeavesTheEntryUnstored) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    HANDLE other = Hold(name, WRITER);
    EXPECT_FALSE(Store("859"));
    CloseHandle(other);
    EXPECT_EQ(RecordedScreen(), "Soubor " + name + " nalze zalozit!\r\n");
    EXPECT_EQ(RecordedAlerts(), 1);
    EXPECT_EQ(Contents(name), "1\r\n");
}

TEST_F(DayFileTest, AWriterThatLetsGoSoonIsWaitedFor) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    HANDLE other = Hold(name, WRITER);
    std::thread release([other] {
        Sleep(60);
        CloseHandle(other);
    });
    bool stored = Store("859");
    // Joined before the checks, so the other handle is closed by the time the contents are read.
    release.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(Contents(name), "1\r\n859\r\n");
}

TEST_F(DayFileTest, AReaderThatLetsWritersInSeesTheEntryAppended) {
    std::string name = TodaysName();
    Put(name, "1\r\n");
    // Opened before the entry is stored and not yet read from, so one read from the start returns
    // the old line and the appended one.
    HANDLE reader = Hold(name, OPEN_READER);
    EXPECT_TRUE(Store("859"));
    EXPECT_EQ(RecordedScreen(), "zapsano 859 do " + name + "\r\n");
    EXPECT_EQ(ReadAll(reader), "1\r\n859\r\n");
    CloseHandle(reader);
}

}  // namespace
