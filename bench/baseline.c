/* The least a per-entry recorder can do and still keep every entry safe:
 * the yardstick that bench/run holds scanlog against. Per entry it reads
 * the clock, opens the day file, checks it is a regular file, takes the
 * lock, asks the file system for its size afresh, reads its newest kept
 * lines (256 within 64 KiB, or every line of the last five minutes in
 * reads of up to 4 MiB once 5 s have passed since they last were) and
 * looks whether each still stands, writes the line once at that end,
 * fsyncs, reads the line back and closes, then queues one confirmation
 * line. Anything cheaper would drop a guarantee scanlog gives (durability,
 * one-writer lock also on a network share, each entry on its own line, a
 * confirmed line another station's resent write went over written again).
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
        do n = read(STDIN_FILENO, in, sizeof in);
        while (n < 0 && errno == EINTR);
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

/* The station's own lines, kept as scanlog keeps them: five minutes, at
 * most KEPT_LINES lines in KEPT_BYTES of entries. In a benchmark nothing
 * writes over them, so none is ever written again; the looks cost what
 * they cost scanlog: the newest NEWEST lines within SPAN bytes at every
 * entry, and every kept line, in reads of up to LOOK_READ bytes, at the
 * first entry ALL_LOOK_MS after the last time all were read. */
#define KEPT_LINES 131072
#define KEPT_BYTES (4 << 20)
#define KEPT_MS (5u * 60 * 1000)
#define NEWEST 256
#define SPAN 65536
#define ALL_LOOK_MS 5000u
#define LOOK_READ (4 << 20)
#define LINE_MAX_BYTES (256 + 2)
static off_t kept_at[KEPT_LINES];
static int kept_length[KEPT_LINES]; /* with its CR LF */
static int kept_byte[KEPT_LINES];
static unsigned kept_when[KEPT_LINES];
/* A line's bytes stay in one piece: one past the end of the ring runs on
 * into the slack, and the ring goes on from its start. */
static char kept_bytes[KEPT_BYTES + LINE_MAX_BYTES];
static int kept_first, kept_count, bytes_head;
static unsigned all_looked_at;
static char span[LOOK_READ];

/* Where the last read ended, and its last byte: the file's last byte too,
 * when it reached the file's end, as scanlog takes it. */
static off_t span_stop;
static unsigned char span_last;

static int nth(int i) { return (kept_first + i) % KEPT_LINES; }
static off_t line_end(int i) { return kept_at[nth(i)] + kept_length[nth(i)]; }
static off_t span_start(int i) { return kept_at[nth(i)] > 0 ? kept_at[nth(i)] - 1 : 0; }

static unsigned milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned)now.tv_sec * 1000u + (unsigned)(now.tv_nsec / 1000000);
}

/* Lines [from, to) in reads of up to `reach` bytes, each compared with
 * the line end before it. */
static int lines_stand(int fd, int from, int to, off_t reach) {
    while (from < to) {
        off_t start = span_start(from);
        int next = from + 1;
        while (next < to && line_end(next) - start <= reach) next++;
        off_t stop = line_end(next - 1);
        if (pread(fd, span, (size_t)(stop - start), start) != stop - start) return 0;
        span_stop = stop;
        span_last = (unsigned char)span[stop - start - 1];
        for (int i = from; i < next; i++) {
            int k = nth(i);
            const char *at = span + (kept_at[k] - start);
            if ((kept_at[k] > 0 && at[-1] != '\n') ||
                memcmp(at, kept_bytes + kept_byte[k], (size_t)kept_length[k]) != 0)
                return 0;
        }
        from = next;
    }
    return 1;
}

static void drop_oldest(void) {
    kept_first = (kept_first + 1) % KEPT_LINES;
    if (--kept_count == 0) bytes_head = 0;
}

static int own_lines_stand(int fd, unsigned now) {
    span_stop = 0;
    if (kept_count == 0) return 1;
    if (now - all_looked_at < ALL_LOOK_MS) {
        off_t end = line_end(kept_count - 1);
        int i = kept_count;
        while (i > 0 && kept_count - i < NEWEST && end - span_start(i - 1) <= SPAN) i--;
        return lines_stand(fd, i, kept_count, SPAN);
    }
    if (!lines_stand(fd, 0, kept_count, LOOK_READ)) return 0;
    all_looked_at = now;
    while (kept_count > 0 && now - kept_when[kept_first] >= KEPT_MS) drop_oldest();
    return 1;
}

static int bytes_in_use(void) {
    return kept_count == 0 ? 0 : (bytes_head - kept_byte[kept_first] + KEPT_BYTES) % KEPT_BYTES;
}

static void keep(off_t at, const char *line, int length, unsigned now) {
    if (kept_count == 0) all_looked_at = now;
    if (kept_count == KEPT_LINES) drop_oldest();
    while (kept_count > 0 && bytes_in_use() + length >= KEPT_BYTES) drop_oldest();
    int k = nth(kept_count++);
    kept_at[k] = at;
    kept_length[k] = length;
    kept_byte[k] = bytes_head;
    kept_when[k] = now;
    memcpy(kept_bytes + bytes_head, line, (size_t)length);
    bytes_head = (bytes_head + length) % KEPT_BYTES;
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
    unsigned now = milliseconds();
    if (!own_lines_stand(fd, now)) {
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
             pread(fd, back, (size_t)count, end) == count &&
             memcmp(back, buffer, (size_t)count) == 0;
    close(fd);
    if (ok) keep(end + count - length - 2, buffer + count - length - 2, length + 2, now);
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
