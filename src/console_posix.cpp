// The console on a POSIX terminal: raw mode with our own echo and editing,
// or plain lines when standard input is a pipe or a file.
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

const unsigned char BACKSPACE = 8;
const unsigned char DELETE = 127;
const unsigned char ESCAPE = 27;
const unsigned char CTRL_Z = 26;
const int NO_BYTE = -2;    // nothing arrived within the wait
const int END_OF_INPUT = -1;
// Keys of one escape sequence or one UTF-8 character arrive together; a
// lone Esc key is known by nothing following it within this time.
const int FOLLOW_UP_MS = 50;

static bool IS_TERMINAL;
static bool RAW_MODE_ON;
static struct termios SAVED_MODE;

static char OUTPUT[65536];
static int OUTPUT_LENGTH;

static char INPUT[65536];
static int INPUT_LENGTH;
static int INPUT_AT;
static bool INPUT_ENDED;

// Logical column of the cursor since the last line end, wrapped rows
// included: it tells where a character to erase sits on screen.
static int COLUMN;
static int SCREEN_WIDTH;  // 0 when unknown: nothing is then assumed to wrap
// An LF right after a CR belongs to the same Enter, even across reads.
static bool AFTER_CR;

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

static void PutLiteral(const char* literal) { PutRaw(literal, (int)strlen(literal)); }

static void PutNumber(int value) {
    char digits[12];
    int count = snprintf(digits, sizeof digits, "%d", value);
    PutRaw(digits, count);
}

// Runs of ordinary bytes go out in one copy; only control bytes need the
// caret form. This is most of the work per entry on a fast disk.
static void PutScreenForm(const char* bytes, int count) {
    int at = 0;
    while (at < count) {
        int run = at;
        while (run < count && !IsControlByte((unsigned char)bytes[run])) {
            // A UTF-8 character takes one column, however many bytes it has.
            if (!IsUtf8Continuation((unsigned char)bytes[run])) COLUMN++;
            run++;
        }
        PutRaw(bytes + at, run - at);
        if (run == count) return;
        char shown[2];
        PutRaw(shown, ScreenForm((unsigned char)bytes[run], shown));
        COLUMN += 2;
        at = run + 1;
    }
}

static void PutLineEnd() {
    PutRaw("\r\n", 2);
    COLUMN = 0;
}

void WriteText(const Text& text) { PutScreenForm(text.bytes, text.length); }

void WriteText(const char* literal) { PutScreenForm(literal, (int)strlen(literal)); }

void WriteLine(const Text& text) {
    WriteText(text);
    PutLineEnd();
}

void WriteLine(const char* literal) {
    WriteText(literal);
    PutLineEnd();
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
    const int endings[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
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

// The next input byte; `wait_ms` < 0 waits for ever.
static int NextByte(int wait_ms) {
    if (INPUT_AT == INPUT_LENGTH && !FillInput(wait_ms))
        return INPUT_ENDED ? END_OF_INPUT : NO_BYTE;
    return (unsigned char)INPUT[INPUT_AT++];
}

// Only the byte just taken can be given back; it is still in the buffer.
static void GiveBackByte() { INPUT_AT--; }

// Cursor and function keys send ESC [ ... final or ESC O final. A byte that
// cannot belong to the sequence ends it and is read as a key of its own.
static void SwallowEscapeSequence() {
    int next = NextByte(FOLLOW_UP_MS);
    if (next < 0) return;  // a lone Esc
    if (next != '[' && next != 'O') {
        GiveBackByte();
        return;
    }
    bool first = true;
    for (;;) {
        int byte = NextByte(FOLLOW_UP_MS);
        if (byte < 0) return;
        if (first && next == '[' && byte == '[') {  // the Linux console's F1..F5
            first = false;
            continue;
        }
        first = false;
        if (byte >= 0x40 && byte <= 0x7E) return;
        if (byte < 0x20 || byte > 0x3F) {
            GiveBackByte();
            return;
        }
    }
}

// Gathers the bytes of a UTF-8 character that starts with `lead`; a byte
// that does not continue it is left for the next key.
static int GatherCharacter(int lead, char bytes[4]) {
    bytes[0] = (char)lead;
    int length = Utf8Length((unsigned char)lead);
    for (int i = 1; i < length; i++) {
        int byte = NextByte(FOLLOW_UP_MS);
        if (byte < 0) return 1;
        if (!IsUtf8Continuation((unsigned char)byte)) {
            // A broken sequence: what was gathered counts as one character,
            // the byte that broke it is the next key.
            GiveBackByte();
            return i;
        }
        bytes[i] = (char)byte;
    }
    return length;
}

static int TerminalWidth() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

static bool AtRowBoundary() { return SCREEN_WIDTH > 0 && COLUMN > 0 && COLUMN % SCREEN_WIDTH == 0; }

// Terminals hold the cursor on the last column after a full row until the
// next character; moving it to the next row at once keeps row = column /
// width true, which the erase below relies on.
static void SettleCursor() {
    if (AtRowBoundary()) PutRaw("\r\n", 2);
}

static void PutCursorMoves(int rows_up, int column) {
    PutRaw("\r", 1);
    if (rows_up > 0) {
        PutLiteral("\x1b[");
        PutNumber(rows_up);
        PutRaw("A", 1);
    }
    if (column > 0) {
        PutLiteral("\x1b[");
        PutNumber(column);
        PutRaw("C", 1);
    }
}

// Clears the last `columns` columns before the cursor and leaves the cursor
// where they began, on the row above when the character sits there.
static void EraseOnScreen(int columns) {
    int end = COLUMN;
    int start = end - columns;
    COLUMN = start;
    if (SCREEN_WIDTH == 0 || start / SCREEN_WIDTH == end / SCREEN_WIDTH) {
        for (int i = 0; i < columns; i++) PutRaw("\b", 1);
        for (int i = 0; i < columns; i++) PutRaw(" ", 1);
        for (int i = 0; i < columns; i++) PutRaw("\b", 1);
        return;
    }
    int start_column = start % SCREEN_WIDTH;
    PutCursorMoves(end / SCREEN_WIDTH - start / SCREEN_WIDTH, start_column);
    for (int i = 0; i < columns; i++) PutRaw(" ", 1);
    int reached = start_column + columns;
    if (reached < SCREEN_WIDTH)
        for (int i = 0; i < columns; i++) PutRaw("\b", 1);
    else
        PutCursorMoves(reached > SCREEN_WIDTH ? 1 : 0, start_column);
}

static bool ReadTerminalLine(Text& line) {
    StartLine(line);
    SCREEN_WIDTH = TerminalWidth();
    SettleCursor();
    for (;;) {
        int byte = NextByte(-1);
        if (byte == END_OF_INPUT) return false;
        bool after_cr = AFTER_CR;
        AFTER_CR = byte == '\r';
        if (byte == '\n' && after_cr) continue;
        if (byte == '\r' || byte == '\n') {
            // A settled cursor already stands at the start of a new row.
            if (AtRowBoundary()) COLUMN = 0;
            else PutLineEnd();
            return true;
        }
        if (byte == BACKSPACE || byte == DELETE) {
            int columns;
            if (TakeBackCharacter(line, &columns)) EraseOnScreen(columns);
            continue;
        }
        if (byte == CTRL_Z) continue;
        if (byte == ESCAPE) {
            SwallowEscapeSequence();
            continue;
        }
        char bytes[4];
        int length = GatherCharacter(byte, bytes);
        int columns;
        if (AcceptCharacter(line, bytes, length, &columns)) {
            PutScreenForm(bytes, length);
            SettleCursor();
        }
    }
}

int NextPipedByte() { return NextByte(-1); }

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
