// The bytes in and out of a POSIX terminal, or of the pipe or file in its
// place. Output is held until the program would wait for input, so that
// everything asked for is on screen before it waits.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "line_input.h"
#include "terminal_io.h"

static char OUTPUT[65536];
static int OUTPUT_LENGTH;
static bool SCREEN_FAILED;
// What reached the screen last ended a row; read by a signal handler.
static volatile sig_atomic_t AT_ROW_START = 1;

static char INPUT[65536];
static int INPUT_LENGTH;
static int INPUT_AT;
static bool INPUT_ENDED;
// A read failed: what followed in the input, if anything, never came.
static bool INPUT_FAILED;

// --- output -----------------------------------------------------------

// The alert's BEL moves no cursor.
static void NoteRowStart(const char* bytes, int count) {
    for (int i = count - 1; i >= 0; i--)
        if (bytes[i] != '\a') {
            AT_ROW_START = bytes[i] == '\n';
            return;
        }
}

void FlushScreen() {
    int done = 0;
    while (done < OUTPUT_LENGTH) {
        ssize_t written = write(STDOUT_FILENO, OUTPUT + done, (size_t)(OUTPUT_LENGTH - done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A viewer that went away (`scanlog | head`) is no fault; a
            // full disk or a failing device under a log of the screen is.
            if (!(written < 0 && errno == EPIPE)) SCREEN_FAILED = true;
            break;
        }
        NoteRowStart(OUTPUT + done, (int)written);
        done += (int)written;
    }
    OUTPUT_LENGTH = 0;
}

bool ScreenWritten() { return !SCREEN_FAILED; }

void EndScreenRow() {
    if (!AT_ROW_START && write(STDOUT_FILENO, "\r\n", 2) == 2) AT_ROW_START = 1;
}

void PutScreenBytes(const char* bytes, int count) {
    while (count > 0) {
        if (OUTPUT_LENGTH == (int)sizeof OUTPUT) FlushScreen();
        int room = (int)sizeof OUTPUT - OUTPUT_LENGTH;
        int part = count < room ? count : room;
        memcpy(OUTPUT + OUTPUT_LENGTH, bytes, (size_t)part);
        OUTPUT_LENGTH += part;
        bytes += part;
        count -= part;
    }
}

int TerminalWidth() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

// --- input ------------------------------------------------------------

static long MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// A signal may cut a wait short: the rest is waited. Below 0, for ever.
static int PollInput(int wait_ms) {
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    long end = MonotonicMs() + wait_ms;
    for (;;) {
        long left = end - MonotonicMs();
        int count = poll(&ready, 1, wait_ms < 0 ? -1 : left > 0 ? (int)left : 0);
        if (count >= 0 || errno != EINTR) return count;
    }
}

bool InputWaiting(int milliseconds) {
    // Bytes of a read that held more than one line are waiting already;
    // the screen goes out only before a wait, one write for many lines.
    if (INPUT_AT < INPUT_LENGTH || INPUT_ENDED) return true;
    FlushScreen();
    // An end of input, a hang-up or a failing poll: the next read tells.
    return PollInput(milliseconds) != 0;
}

static void ReportReadFailure(int error) {
    const char* parts[] = {"scanlog: cannot read the input: ", strerror(error), "\n"};
    for (const char* part : parts)
        if (write(STDERR_FILENO, part, strlen(part)) < 0) return;
}

// A terminal that another program sharing it made non-blocking says
// EAGAIN while no key waits: the keys are waited for. Any other failure
// ends the input, and is said, since codes after it are lost.
static ssize_t ReadInput() {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, INPUT, sizeof INPUT);
        if (got >= 0) return got;
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN && isatty(STDIN_FILENO)) {
            PollInput(-1);
            continue;
        }
        INPUT_FAILED = true;
        ReportReadFailure(error);
        return -1;
    }
}

bool InputReadWhole() { return !INPUT_FAILED; }

static bool FillInput(int wait_ms) {
    FlushScreen();
    if (INPUT_ENDED) return false;
    if (wait_ms >= 0 && PollInput(wait_ms) == 0) return false;
    ssize_t got = ReadInput();
    if (got <= 0) {
        // End of a pipe, or a terminal that went away: never read it again.
        INPUT_ENDED = true;
        return false;
    }
    INPUT_LENGTH = (int)got;
    INPUT_AT = 0;
    return true;
}

int NextTerminalByte(int wait_ms) {
    if (INPUT_AT == INPUT_LENGTH && !FillInput(wait_ms))
        return INPUT_ENDED ? END_OF_KEYS : NO_KEY_BYTE;
    return (unsigned char)INPUT[INPUT_AT++];
}

// The byte just taken is still in the buffer.
void GiveBackTerminalByte() { INPUT_AT--; }

int NextPipedByte() { return NextTerminalByte(-1); }
