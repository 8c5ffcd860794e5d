// The day file on POSIX: an fcntl lock over all the file's bytes keeps every
// other station from writing while one writes, on this machine and across a network share.
// It is the lock all stations meet: cifs and NFS send it to the server,
// Samba maps its clients' byte-range locks (Windows stations' included) onto
// fcntl locks of the server's file, and wine passes a Windows program's
// byte-range lock to the host as one. Programs that take no lock are not
// stopped; POSIX has no way to forbid them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "day_file_io.h"

static int SOUBOR = -1;
static FileIdentity IDENTITY;
static FailureCause CAUSE;

FailureCause LatestFailure() { return CAUSE; }
void ForgetFailure() { CAUSE = FailureCause{nullptr, 0}; }

// Keeps errno as the cause; false, for the caller to return.
static bool Failed(const char* call) {
    CAUSE = FailureCause{call, (unsigned)errno};
    return false;
}

static OpenResult Refused(const char* call, int error, OpenResult result) {
    errno = error;
    Failed(call);
    return result;
}

// A symbolic link is not followed in the last part of the name: planted in
// a shared folder, it would send the codes into another file of the user.
// O_NONBLOCK keeps a FIFO or a device in the file's place from holding the
// open itself, and O_NOCTTY a terminal from becoming ours; the file is
// then refused as not regular.
const int OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// O_NONBLOCK is the only status flag the open set, so none is kept: one
// call per entry instead of two.
static bool ClearNonBlocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

const long CIFS_MAGIC = 0xFF534D42;
const long SMB2_MAGIC = 0xFE534D42;
const long NFS_MAGIC = 0x6969;

enum FileSystemKind { LOCAL_OR_OTHER, CIFS, NFS };

// What the mount table said of the last device a day file was on. Asking
// the file system itself (fstatfs) costs a round trip to the server on
// cifs, so the kind comes from the table's line, and it is remembered until
// the table changes: the kernel marks the open table with POLLPRI at every
// mount, unmount and remount, the one way a device's options or its number's
// owner can change.
struct MountCheck {
    FILE* table;
    bool known;
    dev_t device;
    bool reach;
};
static MountCheck MOUNTS = {nullptr, false, 0, false};

static bool Named(const char* type, size_t length, const char* name) {
    return strlen(name) == length && strncmp(type, name, length) == 0;
}

static FileSystemKind KindOfType(const char* type, size_t length) {
    if (Named(type, length, "cifs") || Named(type, length, "smb3")) return CIFS;
    return Named(type, length, "nfs") || Named(type, length, "nfs4") ? NFS : LOCAL_OR_OTHER;
}

static FileSystemKind KindOfMagic(long type) {
    if (type == CIFS_MAGIC || type == SMB2_MAGIC) return CIFS;
    return type == NFS_MAGIC ? NFS : LOCAL_OR_OTHER;
}

// The file system type named after the " - " of a mount table line.
static FileSystemKind KindOfLine(const char* line) {
    const char* type = strstr(line, " - ") + 3;
    return KindOfType(type, strcspn(type, " \n"));
}

// The table stays open for the program's life, above the standard files
// like the day file, so that a station started with one of them closed
// never reads the table as its input.
static FILE* OpenMountTable() {
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr || fileno(table) > 2) return table;
    int moved = fcntl(fileno(table), F_DUPFD_CLOEXEC, 3);
    fclose(table);
    FILE* above = moved < 0 ? nullptr : fdopen(moved, "r");
    if (above == nullptr && moved >= 0) close(moved);
    return above;
}

static bool MountTableChanged() {
    struct pollfd table = {fileno(MOUNTS.table), POLLPRI, 0};
    return poll(&table, 1, 0) != 0 && (table.revents & (POLLPRI | POLLERR)) != 0;
}

// The device's line of the mount table, read afresh: a rewound stream
// would give its buffer's old lines again. False when the table cannot be
// read whole; *found tells whether it has such a line.
static bool ReadMountLine(dev_t device, char** line, size_t* size, bool* found) {
    if (MOUNTS.table != nullptr) fclose(MOUNTS.table);
    MOUNTS.table = OpenMountTable();
    if (MOUNTS.table == nullptr) return false;
    char wanted[32];
    snprintf(wanted, sizeof wanted, " %u:%u ", major(device), minor(device));
    *found = false;
    while (!*found && getline(line, size, MOUNTS.table) >= 0) {
        const char* at = strstr(*line, wanted);
        const char* rest = strstr(*line, " - ");
        *found = at != nullptr && rest != nullptr && at < rest;
    }
    return *found || (!ferror(MOUNTS.table) && feof(MOUNTS.table));
}

static bool HasOption(const char* line, const char* option) {
    const char* options = strstr(line, " - ");
    size_t length = strlen(option);
    for (const char* o = strstr(options, option); o != nullptr; o = strstr(o + 1, option)) {
        bool starts = o[-1] == ',' || o[-1] == ' ';
        bool ends = o[length] == ',' || o[length] == '\n' || o[length] == '\0';
        if (starts && ends) return true;
    }
    return false;
}

// A share whose locks stay on the client (cifs with nobrl, NFS with nolock
// or local_lock) lets two stations both take the lock and write over each
// other's entries. Such a mount is refused; so is a share whose line is
// missing, since it may be such a mount.
static bool ShareLocksReach(FileSystemKind kind, const char* line) {
    if (kind == LOCAL_OR_OTHER) return true;
    if (line == nullptr) return false;
    if (kind == CIFS) return !HasOption(line, "nobrl");
    return !HasOption(line, "local_lock=posix") && !HasOption(line, "local_lock=all");
}

// Only a device without a major number can be a share: every network file
// system has one of the kernel's anonymous devices, and a file on a disk
// pays for no look at the mount table. A device the table has no line for
// (a btrfs subvolume, an overlay's lower layer) is asked its kind, as is
// any when the table cannot be read; a share is then refused, since its
// options are not known.
static bool LocksReachEveryWriter(int fd, dev_t device) {
    if (major(device) != 0) return true;
    if (MOUNTS.table != nullptr && !MountTableChanged() && MOUNTS.known && MOUNTS.device == device)
        return MOUNTS.reach;
    char* line = nullptr;
    size_t size = 0;
    bool found = false;
    bool whole = ReadMountLine(device, &line, &size, &found);
    bool reach = false;
    struct statfs file_system;
    if (found) reach = ShareLocksReach(KindOfLine(line), line);
    else if (fstatfs(fd, &file_system) == 0)
        reach = ShareLocksReach(KindOfMagic((long)file_system.f_type), nullptr);
    free(line);
    MOUNTS.known = whole;
    MOUNTS.device = device;
    MOUNTS.reach = reach;
    return reach;
}

// The place furthest ahead this station holds while it waits, -1 for none;
// the others go with the file.
struct WaitMark {
    int place;
};
static WaitMark MARK = {-1};

// EACCES is how both POSIX and a cifs share say another holds the lock.
// Never F_SETLKW: a request the server queues may never be answered.
static OpenResult Lock(int fd, short type, off_t start, off_t length) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int locked;
    do locked = fcntl(fd, F_SETLK, &lock);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) return OPENED;
    bool held = errno == EACCES || errno == EAGAIN;
    return Refused("lock", errno, held ? HELD_BY_ANOTHER_WRITER : CANNOT_OPEN);
}

// Whether a station holds a place from `ahead` to the last: one question
// to the server (two on cifs, which asks by taking the lock and letting it
// go), and nothing held afterwards. A writer never holds the places, so
// that a station may take its place while another writes.
static OpenResult NobodyAhead(int fd, long long ahead) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)PLACES;
    lock.l_len = (off_t)(ahead - PLACES);
    if (lock.l_len <= 0) return OPENED;
    int asked;
    do asked = fcntl(fd, F_GETLK, &lock);
    while (asked != 0 && errno == EINTR);
    if (asked != 0) return Refused("lock", errno, CANNOT_OPEN);
    return lock.l_type == F_UNLCK ? OPENED : HELD_BY_ANOTHER_WRITER;
}

// The file's bytes, kept only when nobody holds a place up to `ahead`.
// They are taken first: while another writes, a try asks no more, and the
// question, which cifs asks by locking the places, seldom keeps a station
// from taking its place.
static OpenResult LockFileBytes(int fd, long long ahead) {
    OpenResult result = Lock(fd, F_WRLCK, 0, (off_t)PLACES);
    if (result != OPENED) return result;
    result = NobodyAhead(fd, ahead);
    if (result != OPENED) Lock(fd, F_UNLCK, 0, (off_t)PLACES);
    return result;
}

// The day file never takes the place of the standard input, output or
// error: a station started with one of them closed would send its screen
// into the file.
static int AboveStandardFiles(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

static OpenResult Hold(int fd, const struct stat& status) {
    SOUBOR = fd;
    IDENTITY.volume = (unsigned long long)status.st_dev;
    IDENTITY.index = (unsigned long long)status.st_ino;
    return OPENED;
}

static OpenResult OpenFailed() {
    if (errno == ENOENT) return NOT_FOUND;
    return errno == EEXIST ? ALREADY_EXISTS : Refused("open", errno, CANNOT_OPEN);
}

// A FIFO or a device in the file's place would take entries and keep none;
// no call fails for it, so the cause is the error of an unfit argument.
static bool RegularFile(int fd, struct stat* status) {
    if (fstat(fd, status) != 0) return Failed("open");
    if (S_ISREG(status->st_mode)) return true;
    errno = EINVAL;
    return Failed("open");
}

// Locks that stay on the client are no lock for the other stations.
// A station first in line locks the places too, in the one request it
// always made: a neighbour waiting there finds it as a holder, and so it
// learns that it has neighbours.
static OpenResult LockForEntries(int fd, const struct stat& status, int place) {
    if (!ClearNonBlocking(fd)) return Refused("open", errno, CANNOT_OPEN);
    if (!LocksReachEveryWriter(fd, status.st_dev)) return Refused("lock", ENOLCK, CANNOT_OPEN);
    if (place == FIRST_IN_LINE) return Lock(fd, F_WRLCK, 0, (off_t)(PLACES + WAIT_PLACES));
    return LockFileBytes(fd, PlaceByte(place));
}

OpenResult OpenDayFile(const Text& name, OpenHow how, int place, bool* created) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    int flags = how == CREATE_NEW_FILE ? OPEN_FLAGS | O_CREAT | O_EXCL : OPEN_FLAGS;
    int fd = AboveStandardFiles(open(path, flags, 0666));
    if (fd < 0) return OpenFailed();
    *created = how == CREATE_NEW_FILE;
    struct stat status;
    OpenResult result = RegularFile(fd, &status) ? LockForEntries(fd, status, place) : CANNOT_OPEN;
    if (result != OPENED && result != HELD_BY_ANOTHER_WRITER) {
        close(fd);
        return result;
    }
    Hold(fd, status);
    return result;
}

// A file open all through the wait may have been moved away and another
// put in its place meanwhile: the entry goes to the one the name leads to.
static bool StillNamed(const Text& name) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    struct stat status;
    return lstat(path, &status) == 0 && (unsigned long long)status.st_dev == IDENTITY.volume &&
           (unsigned long long)status.st_ino == IDENTITY.index;
}

// A place that cannot be taken now is tried again at the next try; the
// lock of the file's bytes decides alone who writes.
OpenResult LockAfterWait(const Text& name, int place) {
    if (SOUBOR < 0) return NOT_FOUND;
    if (place > MARK.place && place < WAIT_PLACES &&
        Lock(SOUBOR, F_RDLCK, PlaceByte(place), 1) == OPENED)
        MARK.place = place;
    OpenResult result = LockFileBytes(SOUBOR, PlaceByte(place));
    if (result != OPENED || StillNamed(name)) return result;
    CloseDayFile();
    return NOT_FOUND;
}

// A look that finds every line standing writes nothing, so it asks for no
// lock and reads no mount table: on a share that is two round trips fewer.
OpenResult OpenDayFileToLook(const Text& name) {
    char path[TEXT_CAPACITY + 1];
    CopyAsCString(name, path);
    int fd = AboveStandardFiles(
        open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0) return errno == ENOENT ? NOT_FOUND : Refused("open", errno, CANNOT_OPEN);
    struct stat status;
    if (!RegularFile(fd, &status)) {
        close(fd);
        return CANNOT_OPEN;
    }
    return Hold(fd, status);
}

// As the open found it: one system call fewer per entry.
bool DayFileIdentity(FileIdentity* identity) {
    *identity = IDENTITY;
    return true;
}

// A network client may hold a stale size in its cache; a forced sync asks
// the server, so the entry never lands on a line another station wrote.
// Only a kernel without statx (ENOSYS) is asked the plain way: any other
// failure is the server's, and the entry is not risked on a cached size.
// The system call itself, since the C library's stand-in for a kernel
// without it refuses the forced sync with EINVAL, which failed every entry
// there.
bool DayFileSize(long long* size) {
    struct statx status;
    if (syscall(SYS_statx, SOUBOR, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &status) ==
        0) {
        *size = (long long)status.stx_size;
        return true;
    }
    struct stat plain;
    if (errno != ENOSYS || fstat(SOUBOR, &plain) != 0) return Failed("size");
    *size = (long long)plain.st_size;
    return true;
}

int ReadDayFile(long long offset, char* bytes, int count) {
    int done = 0;
    while (done < count) {
        ssize_t got = pread(SOUBOR, bytes + done, (size_t)(count - done), (off_t)(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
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
        ssize_t written = pwrite(SOUBOR, bytes + *taken, (size_t)(count - *taken),
                                 (off_t)(offset + *taken));
        if (written < 0 && errno == EINTR) continue;
        // No byte taken and no error: the device took none.
        if (written == 0) errno = EIO;
        if (written <= 0) return Failed("write");
        *taken += (int)written;
    }
    return true;
}

// Some file systems cannot flush a folder at all and say so with EINVAL
// (cifs before Linux 4.17, some FUSE and Ceph volumes): there the new name
// is as safe as the file system makes it, and every entry would otherwise
// fail for good. Any other error is a failure.
static bool FlushFolder() {
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Failed("flush folder");
    bool flushed = fsync(folder) == 0 || errno == EINVAL || Failed("flush folder");
    close(folder);
    return flushed;
}

bool FlushToDisk(bool created) {
    if (fsync(SOUBOR) != 0) return Failed("flush");
    return !created || FlushFolder();
}

bool CutDayFile(long long size) {
    if (ftruncate(SOUBOR, (off_t)size) != 0) return Failed("cut");
    return fsync(SOUBOR) == 0 || Failed("flush");
}

void CloseDayFile() {
    if (SOUBOR >= 0) close(SOUBOR);
    SOUBOR = -1;
    MARK.place = -1;
}
