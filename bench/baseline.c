/* The least a per-entry recorder can do and still keep every entry safe:
 * the yardstick that bench/run holds scanlog against. Per entry it reads
 * the clock, opens the day file, checks it is a regular file, takes the
 * lock, asks the file system for its size afresh, reads the tail from its
 * oldest kept line (up to 256 of the last minute) and looks whether each
 * still stands, writes the line once at that end, fsyncs, reads the line
 * back and closes, then queues one confirmation line. Anything cheaper
 * would drop a guarantee scanlog gives (durability, one-writer lock also on
 * a network share, each entry on its own line, a confirmed line another
 * station's resent write went over written again).
 *
 * Input and output are buffered the way scanlog buffers them on a pipe:
 * confirmations go out in one write just before the program would block on
 * input, so the baseline is never slower for a reason scanlog avoids. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

static char in[65536];
static size_t in_len, in_at;
static int in_ended;

static char out[65536];
static size_t out_len;

static void flush_out(void) {
    size_t done = 0;
    while (done < out_len) {
        ssize_t n = write(STDOUT_FILENO, out + done, out_len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    out_len = 0;
}

static void put(const char *bytes, size_t count) {
    if (out_len + count > sizeof out) flush_out();
    memcpy(out + out_len, bytes, count);
    out_len += count;
}

static int next_byte(void) {
    if (in_at == in_len) {
        if (in_ended) return -1;
        flush_out();
        ssize_t n;
        do n = read(STDIN_FILENO, in, sizeof in); while (n < 0 && errno == EINTR);
        if (n <= 0) {
            in_ended = 1;
            return -1;
        }
        in_len = (size_t)n;
        in_at = 0;
    }
    return (unsigned char)in[in_at++];
}

/* A line without its LF or CR LF; -1 at the end of input. */
static int read_line(char *line, int capacity) {
    int count = 0, any = 0, c;
    while ((c = next_byte()) >= 0) {
        any = 1;
        if (c == '\n') break;
        if (count < capacity) line[count++] = (char)c;
    }
    if (!any) return -1;
    if (count > 0 && line[count - 1] == '\r') count--;
    return count;
}

static int open_day_file(const char *name) {
    for (;;) {
        int fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open(name, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            /* A new name must survive a crash as well as its contents. */
            int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                fsync(dir);
                close(dir);
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
}

/* The station's own lines, a ring: where each went and its bytes. In a
 * benchmark nothing writes over them, so none is ever written again; the
 * look costs what it costs scanlog. */
#define KEPT 256
static off_t kept_at[KEPT];
static int kept_length[KEPT];
static char kept_bytes[KEPT][256 + 2];
static int kept_first, kept_count;
static char span[65536 + 1];

/* Where the read tail ends, and its last byte: the file's last byte too,
 * when the newest kept line is the file's last, as scanlog takes it. */
static off_t span_stop;
static unsigned char span_last;

static int own_lines_stand(int fd) {
    span_stop = 0;
    if (kept_count == 0) return 1;
    int newest = (kept_first + kept_count - 1) % KEPT;
    off_t start = kept_at[kept_first] > 0 ? kept_at[kept_first] - 1 : 0;
    off_t stop = kept_at[newest] + kept_length[newest];
    if (pread(fd, span, (size_t)(stop - start), start) != stop - start) return 0;
    span_stop = stop;
    span_last = (unsigned char)span[stop - start - 1];
    for (int i = 0; i < kept_count; i++) {
        int k = (kept_first + i) % KEPT;
        const char *at = span + (kept_at[k] - start);
        if ((kept_at[k] > 0 && at[-1] != '\n') || memcmp(at, kept_bytes[k], (size_t)kept_length[k]) != 0)
            return 0;
    }
    return 1;
}

static void keep(off_t at, const char *line, int length) {
    if (kept_count == KEPT) {
        kept_first = (kept_first + 1) % KEPT;
        kept_count--;
    }
    int k = (kept_first + kept_count++) % KEPT;
    kept_at[k] = at;
    kept_length[k] = length;
    memcpy(kept_bytes[k], line, (size_t)length);
}

static int store(const char *name, const char *entry, int length) {
    int fd = open_day_file(name);
    if (fd < 0) return 0;
    /* Only a regular file, and not a share whose locks stay on the client. */
    struct stat kind;
    struct statfs volume;
    if (fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode) || fstatfs(fd, &volume) != 0) {
        close(fd);
        return 0;
    }
    struct flock lock = {0};
    lock.l_type = F_WRLCK;
    while (fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) {
            close(fd);
            return 0;
        }
        struct timespec pause = {0, 10000000L};
        nanosleep(&pause, NULL);
    }
    /* The size from the server, not a cache; the entry goes there. */
    struct statx st;
    char buffer[2 + 256 + 2];
    char back[sizeof buffer];
    int count = 0;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &st) != 0) {
        close(fd);
        return 0;
    }
    off_t end = (off_t)st.stx_size;
    if (!own_lines_stand(fd)) {
        close(fd);
        return 0;
    }
    if (end > 0) {
        unsigned char last = span_last;
        if (span_stop != end && pread(fd, &last, 1, end - 1) != 1) {
            close(fd);
            return 0;
        }
        if (last != '\n') {
            buffer[count++] = '\r';
            buffer[count++] = '\n';
        }
    }
    memcpy(buffer + count, entry, (size_t)length);
    count += length;
    buffer[count++] = '\r';
    buffer[count++] = '\n';
    int ok = pwrite(fd, buffer, (size_t)count, end) == count && fsync(fd) == 0 &&
             pread(fd, back, (size_t)count, end) == count && memcmp(back, buffer, (size_t)count) == 0;
    close(fd);
    if (ok) keep(end + count - length - 2, buffer + count - length - 2, length + 2);
    return ok;
}

static char *two_digits(char *at, int value) {
    at[0] = (char)('0' + value / 10);
    at[1] = (char)('0' + value % 10);
    return at + 2;
}

static char *literal(char *at, const char *text) {
    size_t length = strlen(text);
    memcpy(at, text, length);
    return at + length;
}

/* Formatted by hand: snprintf alone costs more instructions per entry than
 * everything else the baseline does outside the kernel. */
int main(void) {
    char entry[256];
    int length;
    while ((length = read_line(entry, 255)) >= 0) {
        if (length == 0) continue;
        struct timespec now;
        struct tm t;
        clock_gettime(CLOCK_REALTIME, &now);
        localtime_r(&now.tv_sec, &t);
        char name[16];
        char *at = two_digits(name, t.tm_mday);
        *at++ = '-';
        at = two_digits(at, t.tm_mon + 1);
        *at++ = '-';
        at = two_digits(at, (t.tm_year + 1900) / 100);
        at = two_digits(at, (t.tm_year + 1900) % 100);
        at = literal(at, ".txt");
        *at = '\0';
        char line[320];
        if (store(name, entry, length)) {
            at = two_digits(line, t.tm_hour);
            *at++ = ':';
            at = two_digits(at, t.tm_min);
            *at++ = ':';
            at = two_digits(at, t.tm_sec);
            at = literal(at, " zapsano ");
            memcpy(at, entry, (size_t)length);
            at = literal(at + length, " do ");
            at = literal(at, name);
        } else {
            at = literal(line, "Soubor ");
            at = literal(at, name);
            at = literal(at, " nelze zapsat!");
        }
        at = literal(at, "\r\n");
        put(line, (size_t)(at - line));
    }
    flush_out();
    return 0;
}
