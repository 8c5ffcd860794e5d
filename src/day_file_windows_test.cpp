// The share mode and the lock of the day file: another writer or another
// station's lock keeps us out, a reader that lets writers in does not.
#include <windows.h>

#include <thread>

#include "day_file.h"
#include "day_file_io.h"
#include "day_file_test.h"
#include "recording_console.h"

namespace {

struct Holder {
    const char* what;
    DWORD access;
    DWORD share;
    // The whole-file lock another station holds while it writes, on a
    // handle whose share mode alone would let us in.
    bool locks;
    OpenResult expected;
};

const Holder WRITER = {"writer", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false,
                       HELD_BY_ANOTHER_WRITER};
const Holder OPEN_READER = {"reader that lets writers in", GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, false, OPENED};
const Holder HOLDERS[] = {
    WRITER,
    {"reader that refuses writers", GENERIC_READ, FILE_SHARE_READ, false, HELD_BY_ANOTHER_WRITER},
    OPEN_READER,
    {"another station's lock", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true,
     HELD_BY_ANOTHER_WRITER},
};

HANDLE Hold(const std::string& name, const Holder& holder) {
    HANDLE file = CreateFileA(name.c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole = {};
    if (holder.locks) LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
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
        OpenResult result = OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, FIRST_IN_LINE, &created);
        EXPECT_EQ(result, holder.expected) << holder.what;
        CloseDayFile();
        CloseHandle(other);
    }
}

// One that keeps us out is waited on for a moment: held on, the entry is
// reported not stored and the file stays as it was; let go within the
// wait, the entry is stored. A reader that lets writers in sees it
// appended.
TEST_F(DayFileTest, WhatBecomesOfAnEntryWhileOthersHoldTheFile) {
    std::string name = TodaysName();
    for (const Holder& holder : HOLDERS) {
        for (bool lets_go_soon : {false, true}) {
            ForgetEarlierEntries();
            Put(name, "1\r\n");
            HANDLE other = Hold(name, holder);
            ASSERT_NE(other, INVALID_HANDLE_VALUE) << holder.what;
            std::thread release([other, lets_go_soon] {
                if (!lets_go_soon) return;
                Sleep(60);
                CloseHandle(other);
            });
            bool stored = Store("859");
            release.join();
            bool stays_out = holder.expected != OPENED && !lets_go_soon;
            std::string what = std::string(holder.what) + (lets_go_soon ? ", let go soon" : "");
            EXPECT_EQ(stored, !stays_out) << what;
            EXPECT_EQ(RecordedScreen(), stays_out ? "Soubor " + name + " nalze zalozit!\r\n"
                                                  : "zapsano 859 do " + name + "\r\n")
                << what;
            EXPECT_EQ(RecordedAlerts(), stays_out ? 1 : 0) << what;
            std::string contents = stays_out ? "1\r\n" : "1\r\n859\r\n";
            EXPECT_EQ(Contents(name), contents) << what;
            if (lets_go_soon) continue;
            if (holder.expected == OPENED) {
                EXPECT_EQ(ReadAll(other), contents) << what;
            }
            CloseHandle(other);
        }
    }
}

TEST_F(DayFileTest, AFolderOfThatNameIsNoBusyFile) {
    std::string name = TodaysName();
    ASSERT_TRUE(CreateDirectoryA(name.c_str(), nullptr));
    bool created = false;
    EXPECT_EQ(OpenDayFile(TextOf(name), OPEN_EXISTING_FILE, FIRST_IN_LINE, &created), CANNOT_OPEN);
}

TEST_F(DayFileTest, WhileWeHoldTheFileOthersMayReadButNotWrite) {
    std::string name = TodaysName();
    bool created = false;
    ASSERT_EQ(OpenDayFile(TextOf(name), CREATE_NEW_FILE, FIRST_IN_LINE, &created), OPENED);
    EXPECT_TRUE(created);
    HANDLE reader = Hold(name, OPEN_READER);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    HANDLE writer = Hold(name, WRITER);
    DWORD error = GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, (DWORD)ERROR_SHARING_VIOLATION);
    CloseDayFile();
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

}  // namespace

static HANDLE NEIGHBOUR = INVALID_HANDLE_VALUE;

static OVERLAPPED At(long long offset) {
    OVERLAPPED at = {};
    at.Offset = (DWORD)(offset & 0xFFFFFFFF);
    at.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    return at;
}

// On a handle that lets us in; length 0 is every byte, as older stations
// lock.
void LockAsNeighbour(const std::string& name, bool exclusive, long long start, long long length) {
    NEIGHBOUR = Hold(name, OPEN_READER);
    OVERLAPPED at = At(start);
    unsigned long long bytes = length == 0 ? ~0ULL : (unsigned long long)length;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    EXPECT_TRUE(
        LockFileEx(NEIGHBOUR, flags, 0, (DWORD)(bytes & 0xFFFFFFFF), (DWORD)(bytes >> 32), &at));
}

void LetNeighbourGo() {
    CloseHandle(NEIGHBOUR);
    NEIGHBOUR = INVALID_HANDLE_VALUE;
}

bool NeighbourGets(const std::string& name, long long place) {
    HANDLE file = Hold(name, OPEN_READER);
    OVERLAPPED at = At(place);
    bool got = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    CloseHandle(file);
    return got;
}
