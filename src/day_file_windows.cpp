// The day file on Windows: a byte-range lock over all the file's bytes,
// the lock every station takes, keeps other stations from writing while one
// writes. SMB servers enforce it between their clients, Samba maps it onto
// the fcntl lock a Linux station on the server takes, and wine passes it to
// the host as that same lock; a share mode alone is seen by none of those.
// The share mode stays, so that programs that take no lock cannot write
// meanwhile.
#include <windows.h>

#include "day_file_io.h"

static HANDLE SOUBOR = INVALID_HANDLE_VALUE;
static FailureCause CAUSE;

// Each lock is let go by its own range, since Windows lets go only a range
// exactly as it was locked. The places are held on a handle of their own
// that only reads and lets writers in: the writing handle, open through a
// wait, would shut every other station out by its share mode.
struct HeldLocks {
    long long locked;  // from 0 on SOUBOR; 0 for none, as by a look
    HANDLE places;
    bool taken[WAIT_PLACES];  // the places locked on it
    int ahead;                // the place furthest ahead, -1 for none
};
static HeldLocks HELD = {0, INVALID_HANDLE_VALUE, {}, -1};

FailureCause LatestFailure() { return CAUSE; }
void ForgetFailure() { CAUSE = FailureCause{nullptr, 0}; }

// Keeps the cause; false, for the caller to return.
static bool FailedWith(const char* call, DWORD error) {
    CAUSE = FailureCause{call, (unsigned)error};
    return false;
}

static bool Failed(const char* call) { return FailedWith(call, GetLastError()); }

static OpenResult Refused(const char* call, DWORD error, OpenResult result) {
    FailedWith(call, error);
    return result;
}

static OVERLAPPED At(long long offset) {
    OVERLAPPED at;
    ZeroMemory(&at, sizeof at);
    at.Offset = (DWORD)(offset & 0xFFFFFFFF);
    at.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    return at;
}

// Never without LOCKFILE_FAIL_IMMEDIATELY: a request the server queues may
// never be answered.
static OpenResult Lock(HANDLE file, bool exclusive, long long start, long long length) {
    OVERLAPPED at = At(start);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(file, flags, 0, (DWORD)(length & 0xFFFFFFFF), (DWORD)(length >> 32), &at))
        return OPENED;
    DWORD error = GetLastError();
    return Refused("lock", error,
                   error == ERROR_LOCK_VIOLATION ? HELD_BY_ANOTHER_WRITER : CANNOT_OPEN);
}

static void Unlock(HANDLE file, long long start, long long length) {
    OVERLAPPED at = At(start);
    UnlockFileEx(file, 0, (DWORD)(length & 0xFFFFFFFF), (DWORD)(length >> 32), &at);
}

// Whether a station holds a place from `ahead` to the last. Windows cannot
// ask without taking: the places are locked and let go. A writer never
// holds the places, so that a station may take its place while another
// writes.
static OpenResult NobodyAhead(HANDLE file, long long ahead) {
    if (ahead <= PLACES) return OPENED;
    OpenResult result = Lock(file, true, PLACES, ahead - PLACES);
    if (result == OPENED) Unlock(file, PLACES, ahead - PLACES);
    return result;
}

// The file's bytes, kept only when nobody holds a place up to `ahead`.
// They are taken first: while another writes, a try asks no more, and the
// question, asked by locking the places, seldom keeps a station from
// taking its place.
static OpenResult LockFileBytes(HANDLE file, long long ahead) {
    OpenResult result = Lock(file, true, 0, PLACES);
    if (result != OPENED) return result;
    result = NobodyAhead(file, ahead);
    if (result != OPENED) Unlock(file, 0, PLACES);
    HELD.locked = result == OPENED ? PLACES : 0;
    return result;
}

// A station first in line locks the places too, in the one request it
// always made: a neighbour waiting there finds it as a holder, and so it
// learns that it has neighbours.
static OpenResult LockAsFirstInLine(HANDLE file) {
    OpenResult result = Lock(file, true, 0, PLACES + WAIT_PLACES);
    HELD.locked = result == OPENED ? PLACES + WAIT_PLACES : 0;
    return result;
}

static HANDLE OpenToRead(const Text& name) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A device or a pipe in the file's place would take entries and keep none
// of them; no call fails for it, so the cause is the error of a request
// the file cannot serve.
static bool OnDisk(HANDLE file) {
    return GetFileType(file) == FILE_TYPE_DISK || FailedWith("open", ERROR_NOT_SUPPORTED);
}

// Never truncates: an existing file is opened as it is, a missing one made.
static OpenResult OpenLocked(const Text& name, OpenHow how, long long ahead, bool* created) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              how == CREATE_NEW_FILE ? CREATE_NEW : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return Refused("open", error, HELD_BY_ANOTHER_WRITER);
        if (error == ERROR_FILE_NOT_FOUND) return NOT_FOUND;
        return error == ERROR_FILE_EXISTS ? ALREADY_EXISTS : Refused("open", error, CANNOT_OPEN);
    }
    *created = how == CREATE_NEW_FILE;
    OpenResult result = !OnDisk(file) ? CANNOT_OPEN
                        : ahead == 0  ? LockAsFirstInLine(file)
                                      : LockFileBytes(file, ahead);
    if (result != OPENED) {
        CloseHandle(file);
        return result;
    }
    SOUBOR = file;
    return OPENED;
}

OpenResult OpenDayFile(const Text& name, OpenHow how, int place, bool* created) {
    return OpenLocked(name, how, place == FIRST_IN_LINE ? 0 : PlaceByte(place), created);
}

// The file is opened anew for each try, so the entry goes where the name
// leads now. A place that cannot be taken is tried again at the next try;
// the lock of the file's bytes decides alone who writes.
OpenResult LockAfterWait(const Text& name, int place) {
    if (HELD.places == INVALID_HANDLE_VALUE) HELD.places = OpenToRead(name);
    if (HELD.places != INVALID_HANDLE_VALUE && place > HELD.ahead && place < WAIT_PLACES &&
        Lock(HELD.places, false, PlaceByte(place), 1) == OPENED) {
        HELD.taken[place] = true;
        HELD.ahead = place;
    }
    bool created = false;
    return OpenLocked(name, OPEN_EXISTING_FILE, PlaceByte(place), &created);
}

// Read access only, sharing writes: a look never keeps a station from
// storing its entry.
OpenResult OpenDayFileToLook(const Text& name) {
    HANDLE file = OpenToRead(name);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return Refused("open", error, HELD_BY_ANOTHER_WRITER);
        return error == ERROR_FILE_NOT_FOUND ? NOT_FOUND : Refused("open", error, CANNOT_OPEN);
    }
    if (!OnDisk(file)) {
        CloseHandle(file);
        return CANNOT_OPEN;
    }
    SOUBOR = file;
    return OPENED;
}

bool DayFileIdentity(FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(SOUBOR, &info)) return Failed("open");
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return true;
}

bool DayFileSize(long long* size) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(SOUBOR, &length)) return Failed("size");
    *size = length.QuadPart;
    return true;
}

// An offset given with each call, never the handle's position: nothing
// found one call earlier can move where the bytes go.
int ReadDayFile(long long offset, char* bytes, int count) {
    int done = 0;
    while (done < count) {
        OVERLAPPED at = At(offset + done);
        DWORD got = 0;
        // At the end of the file a read at an offset fails with ERROR_HANDLE_EOF.
        if (!ReadFile(SOUBOR, bytes + done, (DWORD)(count - done), &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return done;
            Failed("read");
            return -1;
        }
        if (got == 0) break;
        done += (int)got;
    }
    return done;
}

bool WriteDayFile(long long offset, const char* bytes, int count, int* taken) {
    *taken = 0;
    while (*taken < count) {
        OVERLAPPED at = At(offset + *taken);
        DWORD written = 0;
        if (!WriteFile(SOUBOR, bytes + *taken, (DWORD)(count - *taken), &written, &at))
            return Failed("write");
        // No byte taken and no error: the device took none.
        if (written == 0) return FailedWith("write", ERROR_WRITE_FAULT);
        *taken += (int)written;
    }
    return true;
}

// Unlike POSIX, the folder needs no flush of its own after a create:
// Windows has no call for it, and NTFS journals the new name itself.
bool FlushToDisk(bool) { return FlushFileBuffers(SOUBOR) != 0 || Failed("flush"); }

bool CutDayFile(long long size) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!SetFilePointerEx(SOUBOR, at, nullptr, FILE_BEGIN) || !SetEndOfFile(SOUBOR))
        return Failed("cut");
    return FlushFileBuffers(SOUBOR) || Failed("flush");
}

// The locks are let go before the handles: Windows frees the locks of a
// closed handle only when it gets round to it, and the next station would
// wait.
void CloseDayFile() {
    if (SOUBOR != INVALID_HANDLE_VALUE) {
        if (HELD.locked > 0) Unlock(SOUBOR, 0, HELD.locked);
        CloseHandle(SOUBOR);
    }
    if (HELD.places != INVALID_HANDLE_VALUE) {
        for (int place = 0; place < WAIT_PLACES; place++)
            if (HELD.taken[place]) Unlock(HELD.places, PlaceByte(place), 1);
        CloseHandle(HELD.places);
    }
    SOUBOR = INVALID_HANDLE_VALUE;
    HELD = {0, INVALID_HANDLE_VALUE, {}, -1};
}
