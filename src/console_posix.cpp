// The console on a POSIX terminal: raw mode, and the bytes in and out for
// the line editor of line_input_posix.cpp; or plain lines when standard
// input is a pipe or a file.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "console.h"
#include "line_input.h"

static bool IS_TERMINAL;
static bool RAW_MODE_ON;
static struct termios SAVED_MODE;

static char OUTPUT[65536];
static int OUTPUT_LENGTH;

static char INPUT[65536];
static int INPUT_LENGTH;
static int INPUT_AT;
static bool INPUT_ENDED;

// --- output -----------------------------------------------------------

static void FlushOutput() {
    int done = 0;
    while (done < OUTPUT_LENGTH) {
        ssize_t written = write(STDOUT_FILENO, OUTPUT + done, (size_t)(OUTPUT_LENGTH - done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // a screen that is gone cannot be helped
        done += (int)written;
    }
    OUTPUT_LENGTH = 0;
}

static void PutRaw(const char* bytes, int count) {
    while (count > 0) {
        if (OUTPUT_LENGTH == (int)sizeof OUTPUT) FlushOutput();
        int room = (int)sizeof OUTPUT - OUTPUT_LENGTH;
        int part = count < room ? count : room;
        memcpy(OUTPUT + OUTPUT_LENGTH, bytes, (size_t)part);
        OUTPUT_LENGTH += part;
        bytes += part;
        count -= part;
    }
}

void PutScreenBytes(const char* bytes, int count) { PutRaw(bytes, count); }

void WriteText(const Text& text) { PutTerminalText(text.bytes, text.length); }

void WriteText(const char* literal) { PutTerminalText(literal, (int)strlen(literal)); }

void WriteLine(const Text& text) {
    WriteText(text);
    PutTerminalLineEnd();
}

void WriteLine(const char* literal) {
    WriteText(literal);
    PutTerminalLineEnd();
}

// --- terminal mode ----------------------------------------------------

static void LeaveRawMode() {
    if (RAW_MODE_ON) tcsetattr(STDIN_FILENO, TCSANOW, &SAVED_MODE);
    RAW_MODE_ON = false;
}

// Give the terminal back, then end as the signal would have ended us.
static void EndOnSignal(int signal_number) {
    LeaveRawMode();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

static void EnterRawMode() {
    if (tcgetattr(STDIN_FILENO, &SAVED_MODE) != 0) return;
    const int endings[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int signal_number : endings) signal(signal_number, EndOnSignal);

    struct termios raw = SAVED_MODE;
    // CR and LF must reach us as typed; Ctrl+S must not freeze the station.
    raw.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    // We write CR LF ourselves.
    raw.c_oflag &= ~(tcflag_t)OPOST;
    raw.c_cflag |= CS8;
    // Ctrl+C and Ctrl+\ still end the program; Ctrl+Z becomes a plain byte.
    raw.c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN);
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW: keys typed before this moment stay queued.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) RAW_MODE_ON = true;
}

void StartConsole() {
    // A viewer of our output that goes away (`scanlog | head`) is a screen
    // that is gone: the codes still go to the day file.
    signal(SIGPIPE, SIG_IGN);
    IS_TERMINAL = isatty(STDIN_FILENO);
    if (IS_TERMINAL) EnterRawMode();
}

void EndConsole() {
    FlushOutput();
    LeaveRawMode();
}

// --- input ------------------------------------------------------------

// Output is held until we would wait for input, so that everything asked
// for is on screen before the program waits.
static bool FillInput(int wait_ms) {
    FlushOutput();
    if (INPUT_ENDED) return false;
    if (wait_ms >= 0) {
        struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
        int count;
        do count = poll(&ready, 1, wait_ms); while (count < 0 && errno == EINTR);
        if (count == 0) return false;
    }
    ssize_t got;
    do got = read(STDIN_FILENO, INPUT, sizeof INPUT); while (got < 0 && errno == EINTR);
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

int TerminalWidth() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

int NextPipedByte() { return NextTerminalByte(-1); }

bool ReadLine(Text& line) {
    if (IS_TERMINAL) return ReadTerminalLine(line);
    if (!ReadPipedLine(line)) return false;
    WriteLine(line);
    return true;
}

void Alert() {
    PutRaw("\a", 1);
    FlushOutput();
    struct timespec wait = {1, 0};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

const char* PlatformHelpOption() { return ""; }
