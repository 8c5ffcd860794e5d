// The day file on POSIX: a whole-file fcntl lock keeps a second copy of the
// program from writing while one writes, on this machine and across a
// network share (cifs sends it to the server, and Samba maps its clients'
// locks onto fcntl locks of the server's file). Programs that take no lock
// are not stopped; POSIX has no way to forbid them.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "day_file_io.h"

static int SOUBOR = -1;
// Where the entry goes: the file's true end, read under the lock; and how
// many of its bytes went in.
static long long END_OFFSET;
static int WRITTEN;

// "Not found" and "already exists" alternate only while another copy
// creates the file; a name that keeps alternating is never going to open.
const int OPEN_ATTEMPTS = 3;

// A symbolic link is not followed in the last part of the name: planted in
// a shared folder, it would send the codes into another file of the user.
// O_NONBLOCK keeps a FIFO or a device in the file's place from holding the
// open itself; the file is then refused as not regular.
const int OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Tells a new file from an existing one, which decides the folder's fsync.
static int OpenOrCreate(const char* path, bool* created) {
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        int fd = open(path, OPEN_FLAGS);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open(path, OPEN_FLAGS | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Another copy created it between our two calls: open theirs.
    }
    return -1;
}

// O_NONBLOCK is the only status flag the open set, so none is kept: one
// call per entry instead of two.
static bool ClearNonBlocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

const long CIFS_MAGIC = 0xFF534D42;
const long SMB2_MAGIC = 0xFE534D42;

// True when the mount line of the file's device carries the option.
static bool MountHasOption(dev_t device, const char* option) {
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) return false;
    char line[4096];
    char wanted[32];
    snprintf(wanted, sizeof wanted, " %u:%u ", major(device), minor(device));
    size_t length = strlen(option);
    bool found = false;
    while (!found && fgets(line, sizeof line, mounts) != nullptr) {
        const char* at = strstr(line, wanted);
        const char* options = strstr(line, " - ");
        if (at == nullptr || options == nullptr || at > options) continue;
        for (const char* o = strstr(options, option); o != nullptr; o = strstr(o + 1, option)) {
            bool starts = o[-1] == ',' || o[-1] == ' ';
            bool ends = o[length] == ',' || o[length] == '\n' || o[length] == '\0';
            if (starts && ends) found = true;
        }
    }
    fclose(mounts);
    return found;
}

// A share mounted with nobrl keeps locks on the client: two stations would
// both get the lock and write over each other's entries.
static bool LocksReachEveryWriter(int fd, dev_t device) {
    struct statfs file_system;
    if (fstatfs(fd, &file_system) != 0) return false;
    long type = (long)file_system.f_type;
    if (type != CIFS_MAGIC && type != SMB2_MAGIC) return true;
    return !MountHasOption(device, "nobrl");
}

// EACCES is how both POSIX and a cifs share say another holds the lock.
static OpenResult LockWholeFile(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int locked;
    do locked = fcntl(fd, F_SETLK, &lock); while (locked != 0 && errno == EINTR);
    if (locked == 0) return OPENED;
    return errno == EACCES || errno == EAGAIN ? HELD_BY_ANOTHER_WRITER : CANNOT_OPEN;
}

OpenResult OpenDayFile(const Text& name, bool* created) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    bool made = false;
    int fd = OpenOrCreate(path, &made);
    if (fd < 0) return CANNOT_OPEN;
    *created = *created || made;
    OpenResult result = CANNOT_OPEN;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ClearNonBlocking(fd) &&
        LocksReachEveryWriter(fd, status.st_dev))
        result = LockWholeFile(fd);
    if (result != OPENED) {
        close(fd);
        return result;
    }
    SOUBOR = fd;
    return OPENED;
}

// A network client may hold a stale size in its cache; a forced sync asks
// the server, so the entry never lands on a line another station wrote.
static bool TrueSize(long long* size) {
    struct statx status;
    if (statx(SOUBOR, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &status) == 0) {
        *size = (long long)status.stx_size;
        return true;
    }
    struct stat plain;
    if (fstat(SOUBOR, &plain) != 0) return false;
    *size = (long long)plain.st_size;
    return true;
}

static bool ReadAt(long long offset, char* bytes, int count) {
    int done = 0;
    while (done < count) {
        ssize_t got = pread(SOUBOR, bytes + done, (size_t)(count - done), (off_t)(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += (int)got;
    }
    return true;
}

bool ReadFileEnd(long long* size, int* last_byte) {
    if (!TrueSize(size)) return false;
    END_OFFSET = *size;
    *last_byte = -1;
    if (*size == 0) return true;
    char byte;
    if (!ReadAt(*size - 1, &byte, 1)) return false;
    *last_byte = (unsigned char)byte;
    return true;
}

bool WriteDayFile(const char* bytes, int count) {
    WRITTEN = 0;
    while (WRITTEN < count) {
        ssize_t written = pwrite(SOUBOR, bytes + WRITTEN, (size_t)(count - WRITTEN),
                                 (off_t)(END_OFFSET + WRITTEN));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        WRITTEN += (int)written;
    }
    return true;
}

static bool FlushFolder() {
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    bool flushed = fsync(folder) == 0;
    close(folder);
    return flushed;
}

bool FlushToDisk(bool created) {
    if (fsync(SOUBOR) != 0) return false;
    return !created || FlushFolder();
}

bool ReadBack(char* bytes, int count) { return ReadAt(END_OFFSET, bytes, count); }

void CutBack(long long size) {
    // Only our own bytes are cut: past them, a file that grew holds the
    // entries of a station that a failed lock did not keep out. Best
    // effort: the entry is reported as not written either way.
    long long now;
    if (WRITTEN == 0 || !TrueSize(&now) || now != END_OFFSET + WRITTEN) return;
    if (ftruncate(SOUBOR, (off_t)size) == 0) fsync(SOUBOR);
}

void CloseDayFile() {
    close(SOUBOR);
    SOUBOR = -1;
}

void SleepMilliseconds(int milliseconds) {
    struct timespec wait = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

unsigned MillisecondsNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned)now.tv_sec * 1000u + (unsigned)(now.tv_nsec / 1000000L);
}
