// Preloaded into the program to play a file system this machine does not
// have, one answer at a time, each set by an environment variable:
//   SCANLOG_FOLDER_FSYNC_ERRNO  a folder's fsync fails with this error
//                               number, as where folders cannot be flushed;
//   SCANLOG_FS_TYPE             fstatfs reports this file system type
//                               (0x6969 NFS, 0xFE534D42 SMB2);
//   SCANLOG_MOUNTINFO           the mount table is read from this file
//                               instead, or is missing when it is empty;
//                               a poll of it reports a change (POLLPRI),
//                               as the kernel's table does, once the file
//                               was written since it was opened or polled;
//   SCANLOG_DEVICE              fstat reports this device, MAJOR:MINOR
//                               (0:N for a share's anonymous device).
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

template <typename Function>
static Function Real(const char* name) {
    return (Function)dlsym(RTLD_NEXT, name);
}

extern "C" int fsync(int fd) {
    struct stat status;
    const char* error = getenv("SCANLOG_FOLDER_FSYNC_ERRNO");
    if (error != nullptr && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        // A mistyped number would fail the flush with errno 0, a fault no
        // system gives; the case would pass without trying the one meant.
        char* end;
        long number = strtol(error, &end, 10);
        if (end == error || *end != '\0' || number <= 0 || number > 4095) {
            fprintf(stderr, "file_system_shim: SCANLOG_FOLDER_FSYNC_ERRNO=%s is no error number\n",
                    error);
            abort();
        }
        errno = (int)number;
        return -1;
    }
    return Real<int (*)(int)>("fsync")(fd);
}

extern "C" int fstatfs(int fd, struct statfs* file_system) {
    int result = Real<int (*)(int, struct statfs*)>("fstatfs")(fd, file_system);
    const char* type = getenv("SCANLOG_FS_TYPE");
    if (result == 0 && type != nullptr) file_system->f_type = (long)strtoul(type, nullptr, 0);
    return result;
}

extern "C" int fstat(int fd, struct stat* status) {
    int result = Real<int (*)(int, struct stat*)>("fstat")(fd, status);
    const char* device = getenv("SCANLOG_DEVICE");
    unsigned major_number = 0, minor_number = 0;
    if (result == 0 && device != nullptr && sscanf(device, "%u:%u", &major_number, &minor_number) == 2)
        status->st_dev = makedev(major_number, minor_number);
    return result;
}

// When the played table was last written, as its reader last saw it.
static struct timespec TABLE_WRITTEN;

static bool PlayedTableChanged() {
    const char* table = getenv("SCANLOG_MOUNTINFO");
    struct stat status;
    if (table == nullptr || *table == '\0' || stat(table, &status) != 0) return false;
    bool changed = status.st_mtim.tv_sec != TABLE_WRITTEN.tv_sec ||
                   status.st_mtim.tv_nsec != TABLE_WRITTEN.tv_nsec;
    TABLE_WRITTEN = status.st_mtim;
    return changed;
}

extern "C" FILE* fopen(const char* path, const char* mode) {
    const char* table = getenv("SCANLOG_MOUNTINFO");
    auto real = Real<FILE* (*)(const char*, const char*)>("fopen");
    if (table == nullptr || strcmp(path, "/proc/self/mountinfo") != 0) return real(path, mode);
    if (*table == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    PlayedTableChanged();
    return real(table, mode);
}

static bool IsPlayedTable(int fd) {
    const char* table = getenv("SCANLOG_MOUNTINFO");
    char link[64], target[4096], real[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (table == nullptr || length <= 0 || realpath(table, real) == nullptr) return false;
    target[length] = '\0';
    return strcmp(target, real) == 0;
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
    int result = Real<int (*)(struct pollfd*, nfds_t, int)>("poll")(fds, count, timeout);
    if (result < 0 || count != 1 || !IsPlayedTable(fds[0].fd) || !PlayedTableChanged())
        return result;
    fds[0].revents |= POLLPRI;
    return 1;
}

extern "C" int __poll_chk(struct pollfd* fds, nfds_t count, int timeout, size_t) {
    return poll(fds, count, timeout);
}
