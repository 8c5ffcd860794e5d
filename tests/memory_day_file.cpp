/*
 * Stands in for the disk in tests: day files live as strings in a map, and the calls that open,
 * lock, read, write, flush and cut them act on one file at a time, the one named by the latest
 * open. All state sits in the static FILES, so a test begins with ResetMemoryFiles. Faults armed
 * beforehand are matched against running call counts, one count for each IoCall, and change what a
 * call does or returns. Failing calls record a cause for LatestFailure, while counters let a test
 * check how the code under test behaved.
 */
#include "memory_day_file.h"

#include <cstring>
#include <map>
#include <vector>

#include "day_file_io.h"
#include "test_clock.h"

struct MemoryFileEntry {
    std::string bytes;
    // Serves as the file's identity: it survives new contents but changes when the name is given
    // to another file.
    unsigned long long index;
};

struct ArmedFault {
    IoCall call;
    int from;   // the call count at which it strikes first
    int until;  // ... and last; 0 for ever
    FaultKind kind;
    // Its meaning follows the kind: the size to cut back to, bytes withheld from a read, bytes a
    // partial write stores, or milliseconds a slow write takes.
    int bytes;
};

struct MemoryFiles {
    std::map<std::string, MemoryFileEntry> files;
    std::string open_name;
    bool open;
    bool locked;
    // The size a failed write claimed, which the file does not hold; 0 when none.
    long long claimed_size;
    unsigned long long next_index;
    int calls[IO_CALLS];
    int locked_opens;
    int folder_flushes;
    int opens_behind_waiters;
    std::vector<int> places;  // of each try after a wait
    unsigned lock_cost_ms;
    // Searched in the order armed, so where two faults cover the same call the earlier one wins.
    std::vector<ArmedFault> faults;
    FailureCause cause;
};

static MemoryFiles FILES;

void ResetMemoryFiles() {
    FILES = MemoryFiles();
    // Numbering restarts at 1, so 0 is never handed to a file put here after a reset.
    FILES.next_index = 1;
}

void PutMemoryFile(const std::string& name, const std::string& bytes) {
    auto found = FILES.files.find(name);
    if (found == FILES.files.end()) {
        FILES.files[name] = {bytes, FILES.next_index++};
        return;
    }
    // Only the bytes change; the index stays, as when a file is rewritten in place.
    found->second.bytes = bytes;
}

void ReplaceMemoryFile(const std::string& name, const std::string& bytes) {
    // A fresh index even for a known name, as if the old file had been removed and another had
    // taken its name.
    FILES.files[name] = {bytes, FILES.next_index++};
}

void RemoveMemoryFile(const std::string& name) { FILES.files.erase(name); }

std::string MemoryFile(const std::string& name) {
    auto found = FILES.files.find(name);
    return found == FILES.files.end() ? "" : found->second.bytes;
}

bool MemoryFileExists(const std::string& name) { return FILES.files.count(name) > 0; }

void Fault(IoCall call, int nth, FaultKind kind, int times, int bytes) {
    // nth counts from the calls already made. After 3 calls, nth 1 and times 2 give from 4 and
    // until 5, so the next two calls are hit.
    int from = FILES.calls[call] + nth;
    FILES.faults.push_back({call, from, times == 0 ? 0 : from + times - 1, kind, bytes});
}

void ClearFaults() { FILES.faults.clear(); }
int CallsMade(IoCall call) { return FILES.calls[call]; }
int LockedOpens() { return FILES.locked_opens; }
int FolderFlushes() { return FILES.folder_flushes; }
int OpensBehindWaiters() { return FILES.opens_behind_waiters; }
const std::vector<int>& WaitPlaces() { return FILES.places; }
void SetLockCost(unsigned milliseconds) { FILES.lock_cost_ms = milliseconds; }
bool MemoryFileOpen() { return FILES.open; }
bool MemoryFileLocked() { return FILES.locked; }

// Counts the call and tells which fault, if any, it meets.
static const ArmedFault* Call(IoCall call) {
    int count = ++FILES.calls[call];
    for (const ArmedFault& fault : FILES.faults)
        if (fault.call == call && count >= fault.from && (fault.until == 0 || count <= fault.until))
            return &fault;
    return nullptr;
}

// A failing call's cause: the error is EIO's number on Linux, which the
// recording system log shows as a number.
const unsigned FAILURE_ERROR = 5;

// Returns false so that a caller can record the cause and fail in one return statement.
static bool Failed(const char* call) {
    FILES.cause = FailureCause{call, FAILURE_ERROR};
    return false;
}

static OpenResult Refused(const char* call, OpenResult result) {
    Failed(call);
    return result;
}

FailureCause LatestFailure() { return FILES.cause; }
void ForgetFailure() { FILES.cause = FailureCause{nullptr, 0}; }

// Indexing the map creates a missing entry, so a file removed while open comes back empty at the
// next use.
static std::string& Bytes() { return FILES.files[FILES.open_name].bytes; }

static OpenResult Open(const Text& name, OpenHow how, bool* created, bool lock) {
    const ArmedFault* fault = Call(IO_OPEN);
    // The cost is charged before any fault is looked at, so a refused lock takes as long as a
    // granted one.
    if (lock) AdvanceTestClock(FILES.lock_cost_ms);
    if (fault != nullptr && fault->kind == HOLDS_LOCK) {
        // A locking open is left open, as the platform leaves it, to keep
        // its place in line; a look's holds nothing.
        FILES.open_name = std::string(name.bytes, (size_t)name.length);
        FILES.open = lock;
        return Refused("lock", HELD_BY_ANOTHER_WRITER);
    }
    if (fault != nullptr) return Refused("open", CANNOT_OPEN);
    std::string path(name.bytes, (size_t)name.length);
    bool exists = MemoryFileExists(path);
    // These two outcomes are plain answers, not failures, and leave the recorded cause as it was.
    if (how == OPEN_EXISTING_FILE && !exists) return NOT_FOUND;
    if (how == CREATE_NEW_FILE && exists) return ALREADY_EXISTS;
    if (how == CREATE_NEW_FILE) PutMemoryFile(path, "");
    *created = how == CREATE_NEW_FILE;
    FILES.open_name = path;
    FILES.open = true;
    FILES.locked = lock;
    FILES.locked_opens += lock ? 1 : 0;
    return OPENED;
}

OpenResult OpenDayFile(const Text& name, OpenHow how, int place, bool* created) {
    FILES.opens_behind_waiters += place != FIRST_IN_LINE ? 1 : 0;
    return Open(name, how, created, true);
}

// A try after a wait counts as an open: a fault armed for opens meets it.
OpenResult LockAfterWait(const Text&, int place) {
    FILES.places.push_back(place);
    const ArmedFault* fault = Call(IO_OPEN);
    AdvanceTestClock(FILES.lock_cost_ms);
    if (fault != nullptr && fault->kind == HOLDS_LOCK)
        return Refused("lock", HELD_BY_ANOTHER_WRITER);
    // Unlike a lock still held, which keeps the file open for another try, these endings give up
    // the place in line and close it. The name may have been removed during the wait.
    if (fault != nullptr || !MemoryFileExists(FILES.open_name)) {
        CloseDayFile();
        return fault != nullptr ? Refused("lock", CANNOT_OPEN) : NOT_FOUND;
    }
    FILES.locked = true;
    FILES.locked_opens++;
    return OPENED;
}

OpenResult OpenDayFileToLook(const Text& name) {
    bool created = false;
    return Open(name, OPEN_EXISTING_FILE, &created, false);
}

bool DayFileIdentity(FileIdentity* identity) {
    identity->volume = 1;
    identity->index = FILES.files[FILES.open_name].index;
    return true;
}

bool DayFileSize(long long* size) {
    const ArmedFault* fault = Call(IO_SIZE);
    // This fault shrinks the file and the call still succeeds with the smaller size; other kinds
    // make the call fail.
    if (fault != nullptr && fault->kind == CUTS_BACK && Bytes().size() > (size_t)fault->bytes)
        Bytes().resize((size_t)fault->bytes);
    if (fault != nullptr && fault->kind != CUTS_BACK) return Failed("size");
    *size = (long long)Bytes().size();
    // After a partial write the reported size can exceed what ReadDayFile can deliver.
    if (FILES.claimed_size > *size) *size = FILES.claimed_size;
    return true;
}

int ReadDayFile(long long offset, char* bytes, int count) {
    const ArmedFault* fault = Call(IO_READ);
    if (fault != nullptr && fault->kind == FAILS) {
        Failed("read");
        return -1;
    }
    const std::string& file = Bytes();
    if (offset >= (long long)file.size()) return 0;
    int there = (int)((long long)file.size() - offset);
    int got = count < there ? count : there;
    // Withholds bytes from the end of the read: 10 available with 3 withheld gives 7, and never
    // less than 0.
    if (fault != nullptr && fault->kind == READS_SHORT)
        got = got > fault->bytes ? got - fault->bytes : 0;
    memcpy(bytes, file.data() + offset, (size_t)got);
    return got;
}

static bool WritePart(long long offset, const char* bytes, int count, int part, int* taken) {
    int stored = part < count ? part : count;
    std::string& file = Bytes();
    size_t at = (size_t)offset;
    if (file.size() < at + (size_t)stored) file.resize(at + (size_t)stored, '\0');
    file.replace(at, (size_t)stored, bytes, (size_t)stored);
    *taken += stored;
    // With offset 100, count 20 and part 8, the file ends at 108 if it ended at 100 before, yet
    // DayFileSize reports 120 until a cut or close clears the claim.
    FILES.claimed_size = offset + count;
    return Failed("write");
}

bool WriteDayFile(long long offset, const char* bytes, int count, int* taken) {
    *taken = 0;
    while (*taken < count) {
        const ArmedFault* fault = Call(IO_WRITE);
        if (fault != nullptr && fault->kind == FAILS) return Failed("write");
        if (fault != nullptr && fault->kind == WRITES_PART)
            return WritePart(offset + *taken, bytes + *taken, count - *taken, fault->bytes, taken);
        bool edit = fault != nullptr && fault->kind == LATE_WRITE_AFTER_EDIT;
        bool late = edit || (fault != nullptr && fault->kind == LATE_WRITE);
        bool slow = late || (fault != nullptr && fault->kind == SLOW_WRITE);
        if (slow) AdvanceTestClock((unsigned)fault->bytes);
        // Drops the first line. Without a newline, find gives npos, which plus 1 wraps to 0, so
        // nothing is erased.
        if (edit) Bytes().erase(0, Bytes().find('\n') + 1);
        // Another writer's lines land before this write, whose offset stays put: at offset 3 of a
        // 3-byte file, a 4-byte write covers "B1\r\n" and leaves "B2\r\n" behind it.
        if (late) Bytes() += "B1\r\nB2\r\n";
        // From here a slow write is an ordinary one and stores everything left.
        if (slow) fault = nullptr;
        // A fault still set here claims bytes without storing them. With count 10 and 4 claimed by
        // a fault armed once, the next pass stores the other 6 and the gap is filled with zeros.
        int claimed = fault != nullptr && fault->bytes > 0 ? fault->bytes : count - *taken;
        if (claimed > count - *taken) claimed = count - *taken;
        if (fault == nullptr) {
            std::string& file = Bytes();
            size_t at = (size_t)(offset + *taken);
            if (file.size() < at + (size_t)claimed) file.resize(at + (size_t)claimed, '\0');
            file.replace(at, (size_t)claimed, bytes + *taken, (size_t)claimed);
        }
        *taken += claimed;
    }
    return true;
}

bool FlushToDisk(bool folder_too) {
    const ArmedFault* fault = Call(IO_FLUSH);
    // The other writer's line is added and the flush still reports failure, as with any fault
    // here.
    if (fault != nullptr && fault->kind == OTHERS_APPEND) Bytes() += "B9\r\n";
    FILES.folder_flushes += fault == nullptr && folder_too ? 1 : 0;
    return fault == nullptr || Failed("flush");
}

bool CutDayFile(long long size) {
    if (Call(IO_CUT) != nullptr) return Failed("cut");
    Bytes().resize((size_t)size);
    // The cut settles the real size, so the claim of an earlier failed write ends.
    FILES.claimed_size = 0;
    return true;
}

void CloseDayFile() {
    FILES.claimed_size = 0;
    FILES.open = false;
    FILES.locked = false;
}
