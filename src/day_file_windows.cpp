// The day file on Windows: the share mode of our handle keeps every other
// writer out while one entry is stored, and lets readers in.
#include <windows.h>

#include "day_file_io.h"

static HANDLE SOUBOR = INVALID_HANDLE_VALUE;
// Where the entry went: the end the file had before it.
static long long END_OFFSET;

static HANDLE OpenHow(const char* path, DWORD disposition) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A name that is "not found" to open yet "exists" to create, as a link to
// nowhere is, would send us round for ever; a rival copy's create needs
// one more round at most.
const int OPEN_ATTEMPTS = 4;

// Never truncates: an existing file is opened as it is, a missing one made.
static HANDLE OpenOrCreate(const char* path, bool* created) {
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        HANDLE file = OpenHow(path, OPEN_EXISTING);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) return file;
        file = OpenHow(path, CREATE_NEW);
        if (file != INVALID_HANDLE_VALUE) {
            *created = true;
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return file;
        // Another copy created it between our two calls: open theirs.
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

OpenResult OpenDayFile(const Text& name, bool* created) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    bool made = false;
    HANDLE file = OpenOrCreate(path, &made);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return HELD_BY_ANOTHER_WRITER;
        return CANNOT_OPEN;
    }
    // A device or a pipe in the file's place would take entries and keep
    // none of them.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return CANNOT_OPEN;
    }
    *created = *created || made;
    SOUBOR = file;
    return OPENED;
}

bool ReadFileEnd(long long* size, int* last_byte) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(SOUBOR, &length)) return false;
    *size = length.QuadPart;
    END_OFFSET = *size;
    *last_byte = -1;
    if (*size == 0) return true;
    LARGE_INTEGER at;
    at.QuadPart = *size - 1;
    if (!SetFilePointerEx(SOUBOR, at, nullptr, FILE_BEGIN)) return false;
    unsigned char byte;
    DWORD got = 0;
    if (!ReadFile(SOUBOR, &byte, 1, &got, nullptr) || got != 1) return false;
    *last_byte = byte;
    return true;
}

bool WriteDayFile(const char* bytes, int count) {
    LARGE_INTEGER nowhere;
    nowhere.QuadPart = 0;
    if (!SetFilePointerEx(SOUBOR, nowhere, nullptr, FILE_END)) return false;
    DWORD written = 0;
    if (!WriteFile(SOUBOR, bytes, (DWORD)count, &written, nullptr)) return false;
    return written == (DWORD)count;
}

bool ReadBack(char* bytes, int count) {
    LARGE_INTEGER at;
    at.QuadPart = END_OFFSET;
    DWORD got = 0;
    return SetFilePointerEx(SOUBOR, at, nullptr, FILE_BEGIN) &&
           ReadFile(SOUBOR, bytes, (DWORD)count, &got, nullptr) && got == (DWORD)count;
}

// Unlike POSIX, the folder needs no flush of its own after a create:
// Windows has no call for it, and NTFS journals the new name itself.
bool FlushToDisk(bool) { return FlushFileBuffers(SOUBOR) != 0; }

void CutBack(long long size) {
    // Best effort: the entry is reported as not written either way.
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (SetFilePointerEx(SOUBOR, at, nullptr, FILE_BEGIN) && SetEndOfFile(SOUBOR))
        FlushFileBuffers(SOUBOR);
}

void CloseDayFile() {
    CloseHandle(SOUBOR);
    SOUBOR = INVALID_HANDLE_VALUE;
}

void SleepMilliseconds(int milliseconds) { Sleep((DWORD)milliseconds); }

// GetTickCount64 would need Windows Vista; the wrap of this one after 49
// days does not disturb a difference.
unsigned MillisecondsNow() { return GetTickCount(); }
