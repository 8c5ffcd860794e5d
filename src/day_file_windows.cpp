// The day file on Windows: a whole-file byte-range lock, the lock every
// station takes, keeps other stations from writing while one writes. SMB
// servers enforce it between their clients, Samba maps it onto the fcntl
// lock a Linux station on the server takes, and wine passes it to the host
// as that same lock; a share mode alone is seen by none of those. The share
// mode stays, so that programs that take no lock cannot write meanwhile.
#include <windows.h>

#include "day_file_io.h"

static HANDLE SOUBOR = INVALID_HANDLE_VALUE;
// A handle opened only to look holds no lock to let go.
static bool LOCKED;
static FailureCause CAUSE;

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

static OpenResult LockWholeFile(HANDLE file) {
    OVERLAPPED whole = At(0);
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole))
        return OPENED;
    DWORD error = GetLastError();
    return Refused("lock", error,
                   error == ERROR_LOCK_VIOLATION ? HELD_BY_ANOTHER_WRITER : CANNOT_OPEN);
}

// A device or a pipe in the file's place would take entries and keep none
// of them; no call fails for it, so the cause is the error of a request
// the file cannot serve.
static bool OnDisk(HANDLE file) {
    return GetFileType(file) == FILE_TYPE_DISK || FailedWith("open", ERROR_NOT_SUPPORTED);
}

// Never truncates: an existing file is opened as it is, a missing one made.
OpenResult OpenDayFile(const Text& name, OpenHow how, bool* created) {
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
    OpenResult result = OnDisk(file) ? LockWholeFile(file) : CANNOT_OPEN;
    if (result != OPENED) {
        CloseHandle(file);
        return result;
    }
    SOUBOR = file;
    LOCKED = true;
    return OPENED;
}

// Read access only, sharing writes: a look never keeps a station from
// storing its entry.
OpenResult OpenDayFileToLook(const Text& name) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    LOCKED = false;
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

// The lock is let go before the handle: Windows frees the locks of a closed
// handle only when it gets round to it, and the next station would wait.
void CloseDayFile() {
    OVERLAPPED whole = At(0);
    if (LOCKED) UnlockFileEx(SOUBOR, 0, MAXDWORD, MAXDWORD, &whole);
    LOCKED = false;
    CloseHandle(SOUBOR);
    SOUBOR = INVALID_HANDLE_VALUE;
}
