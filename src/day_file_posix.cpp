// The day file on POSIX: an advisory lock keeps a second copy of the
// program from writing while one writes. Programs that take no lock are not
// stopped; POSIX has no way to forbid them.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "day_file_io.h"

static int SOUBOR = -1;

// Tells a new file from an existing one, which decides the folder's fsync.
static int OpenOrCreate(const char* path, bool* created) {
    for (;;) {
        int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Another copy created it between our two calls: open theirs.
    }
}

OpenResult OpenDayFile(const Text& name, bool* created) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    bool made = false;
    int fd = OpenOrCreate(path, &made);
    if (fd < 0) return CANNOT_OPEN;
    *created = *created || made;
    int locked;
    do locked = flock(fd, LOCK_EX | LOCK_NB); while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? HELD_BY_ANOTHER_WRITER : CANNOT_OPEN;
    }
    SOUBOR = fd;
    return OPENED;
}

bool ReadFileEnd(long long* size, int* last_byte) {
    struct stat status;
    if (fstat(SOUBOR, &status) != 0) return false;
    *size = (long long)status.st_size;
    *last_byte = -1;
    if (*size == 0) return true;
    unsigned char byte;
    if (pread(SOUBOR, &byte, 1, (off_t)(*size - 1)) != 1) return false;
    *last_byte = byte;
    return true;
}

bool WriteDayFile(const char* bytes, int count) {
    int done = 0;
    while (done < count) {
        ssize_t written = write(SOUBOR, bytes + done, (size_t)(count - done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += (int)written;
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

void CutBack(long long size) {
    // Best effort: the entry is reported as not written either way.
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
