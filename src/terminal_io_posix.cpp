// The bytes in and out of a POSIX terminal, or of the pipe or file in its
// place. Output is held until the program would wait for input, so that
// everything asked for is on screen before it waits.
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "clock_io.h"
#include "console_device_io.h"
#include "line_input.h"
#include "terminal_io_posix.h"

static char OUTPUT[65536];
static int OUTPUT_LENGTH;
static bool SCREEN_FAILED;
// What reached the screen last ended a row; read by a signal handler.
static volatile sig_atomic_t AT_ROW_START = 1;

// Keys read and not yet taken.
static char INPUT[65536];
static int INPUT_LENGTH;
static int INPUT_AT;
static bool INPUT_ENDED;
// A read failed, keys or piped bytes: what followed, if anything, never
// came. Its errno.
static int INPUT_ERROR;
// Set by the handler of SIGCONT, taken by the next wait for a key.
static volatile sig_atomic_t CONTINUED;
static volatile sig_atomic_t RESIZED;
static volatile sig_atomic_t ENDING;

// A UTF-8 LC_CTYPE for wcwidth: the locale's own, or C.UTF-8 behind the C
// locale; 0 when the system has none.
static locale_t COLUMN_LOCALE;

// --- output -----------------------------------------------------------

// The alert's BEL moves no cursor.
static void NoteRowStart(const char* bytes, int count) {
    for (int i = count - 1; i >= 0; i--)
        if (bytes[i] != '\a') {
            AT_ROW_START = bytes[i] == '\n';
            return;
        }
}

// An ending signal's handler ends the row by the note: no handler runs
// between a write and the note of where it left the row, or one that came
// right after the write would take the row for where the write before it
// left it.
static ssize_t WriteAndNote(const char* bytes, int count) {
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    ssize_t written = write(STDOUT_FILENO, bytes, (size_t)count);
    int saved_errno = errno;
    if (written > 0) NoteRowStart(bytes, (int)written);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saved_errno;
    return written;
}

void FlushScreen() {
    int done = 0;
    while (done < OUTPUT_LENGTH) {
        ssize_t written = WriteAndNote(OUTPUT + done, OUTPUT_LENGTH - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A viewer that went away (`scanlog | head`) is no fault; a
            // full disk or a failing device under a log of the screen is.
            if (!(written < 0 && errno == EPIPE)) SCREEN_FAILED = true;
            break;
        }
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

// --- characters ---------------------------------------------------------

CharacterSet LocaleCharacterSet() {
    const char* name = setlocale(LC_CTYPE, "");
    // A locale asked for but not installed leaves the C locale, as it does
    // for every other program.
    bool c_locale = name == nullptr || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
    bool utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (!c_locale && !utf8 && MB_CUR_MAX == 1) return SINGLE_BYTE_CHARACTERS;
    COLUMN_LOCALE = newlocale(LC_CTYPE_MASK, utf8 ? "" : "C.UTF-8", (locale_t)0);
    return UTF8_CHARACTERS;
}

int CharacterColumns(unsigned long code) {
    if (COLUMN_LOCALE == (locale_t)0) return -1;
    locale_t before = uselocale(COLUMN_LOCALE);
    int columns = wcwidth((wchar_t)code);
    uselocale(before);
    return columns;
}

int TerminalWidth() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

// --- input ------------------------------------------------------------

void NoteContinued() { CONTINUED = 1; }
void NoteResized() { RESIZED = 1; }
void NoteEndingSignal() { ENDING = 1; }

// Waits for input, `wait_ms` < 0 for ever; a signal that cuts it short
// leaves the rest to wait, but a continue after a stop ends a wait for a
// key (`keys`) with SCREEN_TAKEN, a new window size with SCREEN_RESIZED,
// and an ending signal any wait with END_OF_KEYS. Those signals are held from the look at their
// flags to the wait, which lets them in: one that comes between them still ends it.
static int PollInput(int wait_ms, bool keys) {
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    sigset_t held, outside;
    sigemptyset(&held);
    const int signals[] = {SIGCONT, SIGWINCH, SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int signal_number : signals) sigaddset(&held, signal_number);
    unsigned start = MillisecondsNow();
    for (;;) {
        sigprocmask(SIG_BLOCK, &held, &outside);
        bool continued = keys && CONTINUED;
        // One at a time: the other is still told at the next wait.
        bool resized = keys && !continued && RESIZED;
        if (continued) CONTINUED = 0;
        if (resized) RESIZED = 0;
        bool ending = ENDING;
        long left = wait_ms < 0 ? 0 : (long)MillisecondsLeft(start, wait_ms);
        struct timespec wait = {left > 0 ? left / 1000 : 0, left > 0 ? left % 1000 * 1000000 : 0};
        bool now = continued || resized || ending;
        int count = now ? 0 : ppoll(&ready, 1, wait_ms < 0 ? nullptr : &wait, &outside);
        int error = errno;
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        if (ending) return END_OF_KEYS;
        if (continued) return SCREEN_TAKEN;
        if (resized) return SCREEN_RESIZED;
        if (count >= 0 || error != EINTR) return count;
    }
}

bool KeysWaiting(int milliseconds) {
    // Keys of a read that held more than one are waiting already.
    if (INPUT_AT < INPUT_LENGTH || INPUT_ENDED) return true;
    FlushScreen();
    // An end of input, a hang-up or a failing poll: the next read tells.
    return PollInput(milliseconds, false) != 0;
}

bool InputBytesWaiting(int milliseconds) {
    // The screen goes out only before a wait, one write for many lines.
    FlushScreen();
    return PollInput(milliseconds, false) != 0;
}

// A terminal that another program sharing it made non-blocking says
// EAGAIN while no key waits: the keys are waited for (a continue meanwhile
// is not redrawn for). Any other failure ends the input, and is kept to be
// said, since codes after it are lost. 0 at the end, as after an ending
// signal.
static ssize_t ReadInput(char* into, int room) {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, into, (size_t)room);
        if (got >= 0) return got;
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN && isatty(STDIN_FILENO)) {
            if (PollInput(-1, true) == END_OF_KEYS) return 0;
            continue;
        }
        INPUT_ERROR = error;
        return -1;
    }
}

const char* InputFailure() { return INPUT_ERROR != 0 ? strerror(INPUT_ERROR) : nullptr; }

void PutErrorLine(const char* text) {
    const char* parts[] = {text, "\n"};
    for (const char* part : parts)
        if (write(STDERR_FILENO, part, strlen(part)) < 0) return;
}

// Piped input waits for ever, but for an ending signal.
int ReadInputBytes(char* into, int room) {
    FlushScreen();
    if (PollInput(-1, false) == END_OF_KEYS) return 0;
    ssize_t got = ReadInput(into, room);
    return got > 0 ? (int)got : 0;
}

// 1 once keys are read, or what the wait ended with instead.
static int FillKeys(int wait_ms) {
    FlushScreen();
    if (INPUT_ENDED) return END_OF_KEYS;
    int ready = PollInput(wait_ms, true);
    if (ready == END_OF_KEYS) INPUT_ENDED = true;
    if (ready == END_OF_KEYS || ready == SCREEN_TAKEN || ready == SCREEN_RESIZED) return ready;
    if (ready == 0) return NO_KEY_BYTE;
    ssize_t got = ReadInput(INPUT, (int)sizeof INPUT);
    if (got <= 0) {
        // A terminal that went away: never read it again.
        INPUT_ENDED = true;
        return END_OF_KEYS;
    }
    INPUT_LENGTH = (int)got;
    INPUT_AT = 0;
    return 1;
}

int NextTerminalByte(int wait_ms) {
    if (INPUT_AT == INPUT_LENGTH) {
        int filled = FillKeys(wait_ms);
        if (filled != 1) return filled;
    }
    return (unsigned char)INPUT[INPUT_AT++];
}

// The byte just taken is still in the buffer.
void GiveBackTerminalByte() { INPUT_AT--; }
