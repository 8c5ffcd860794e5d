// Preloaded into the program to play a file system this machine does not
// have, one answer at a time, each set by an environment variable:
//   SCANLOG_FOLDER_FSYNC_ERRNO  a folder's fsync fails with this error
//                               number, as where folders cannot be flushed;
//   SCANLOG_FS_TYPE             fstatfs reports this file system type
//                               (0x6969 NFS, 0xFE534D42 SMB2);
//   SCANLOG_MOUNTINFO           the mount table is read from this file
//                               instead, or is missing when it is empty.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>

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

extern "C" FILE* fopen(const char* path, const char* mode) {
    const char* table = getenv("SCANLOG_MOUNTINFO");
    auto real = Real<FILE* (*)(const char*, const char*)>("fopen");
    if (table == nullptr || strcmp(path, "/proc/self/mountinfo") != 0) return real(path, mode);
    if (*table == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    return real(table, mode);
}
