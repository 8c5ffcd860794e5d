// The console on a POSIX terminal: raw mode for the line editor of
// terminal_editor_posix.cpp, kept across a stop and given back on every way
// out; or plain lines when standard input is a pipe or a file.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "clock_io.h"
#include "console_device_io.h"
#include "console_io.h"
#include "line_input.h"
#include "terminal_editor_posix.h"
#include "terminal_io_posix.h"

// Raw mode is wanted from the start to the normal end; it is off while
// the program is stopped.
static volatile sig_atomic_t RAW_MODE_WANTED;
static volatile sig_atomic_t RAW_MODE_ON;
static volatile sig_atomic_t ENDING_HELD;
static volatile sig_atomic_t ENDING_SIGNAL;
static struct termios SAVED_MODE;
static struct termios RAW_MODE;

void PutText(const char* bytes, int count) { PutTerminalText(bytes, count); }

void PutLineEnd() { PutTerminalLineEnd(); }

// --- terminal mode ----------------------------------------------------

// tcsetattr is safe in a signal handler, so these run in them too.
static void LeaveRawMode() {
    if (RAW_MODE_ON) tcsetattr(STDIN_FILENO, TCSANOW, &SAVED_MODE);
    RAW_MODE_ON = 0;
}

// TCSANOW: keys typed before this moment stay queued.
static void TakeRawMode() {
    if (RAW_MODE_WANTED && tcsetattr(STDIN_FILENO, TCSANOW, &RAW_MODE) == 0) RAW_MODE_ON = 1;
}

static void Catch(int signal_number, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    // The day file's calls must not fail for a stop and a continue.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// A kiosk script that ignores Ctrl+C (`trap '' INT`) keeps it ignored.
static bool IgnoredFromStart(int signal_number) {
    struct sigaction found;
    return sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN;
}

// The shell's prompt gets a row of its own and the terminal as it was;
// then we end as the signal would have ended us, so the parent sees it.
static void EndOnSignal(int signal_number) {
    if (ENDING_HELD) {
        ENDING_SIGNAL = signal_number;
        NoteEndingSignal();
        return;
    }
    EndScreenRow();
    LeaveRawMode();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Ctrl+Z is off in raw mode, but `kill -TSTP` and a job-control shell
// still stop us: the shell gets the terminal back as it was first.
static void StopOnSignal(int) {
    int saved_errno = errno;
    LeaveRawMode();
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Continued, or never stopped (an orphaned process group is not).
    Catch(SIGTSTP, StopOnSignal);
    TakeRawMode();
    errno = saved_errno;
}

// Also after SIGSTOP, which cannot be caught, and a shell's `fg`, which
// may set its own modes before it continues us.
// The shell may have written on the screen meanwhile: the row is drawn
// again, so that it shows what Enter will store.
static void ContinueOnSignal(int) {
    int saved_errno = errno;
    TakeRawMode();
    NoteContinued();
    errno = saved_errno;
}

// The row is drawn again at the next wait for a key, by the new width.
static void ResizeOnSignal(int) { NoteResized(); }

static void EnterRawMode() {
    if (tcgetattr(STDIN_FILENO, &SAVED_MODE) != 0) return;
    RAW_MODE = SAVED_MODE;
    // CR and LF must reach us as typed; Ctrl+S must not freeze the station.
    RAW_MODE.c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    // We write CR LF ourselves.
    RAW_MODE.c_oflag &= ~(tcflag_t)OPOST;
    RAW_MODE.c_cflag |= CS8;
    // Ctrl+C and Ctrl+\ still end the program; Ctrl+Z becomes a plain byte.
    RAW_MODE.c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN);
    RAW_MODE.c_cc[VSUSP] = _POSIX_VDISABLE;
    RAW_MODE.c_cc[VMIN] = 1;
    RAW_MODE.c_cc[VTIME] = 0;
    RAW_MODE_WANTED = 1;
    if (!IgnoredFromStart(SIGTSTP)) Catch(SIGTSTP, StopOnSignal);
    Catch(SIGCONT, ContinueOnSignal);
    Catch(SIGWINCH, ResizeOnSignal);
    TakeRawMode();
}

bool StartDevice() {
    // A viewer of our output that goes away (`scanlog | head`) is a screen
    // that is gone: the codes still go to the day file.
    signal(SIGPIPE, SIG_IGN);
    const int endings[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int signal_number : endings)
        if (!IgnoredFromStart(signal_number)) Catch(signal_number, EndOnSignal);
    UseCharacterSet(LocaleCharacterSet());
    bool terminal = isatty(STDIN_FILENO);
    if (terminal) EnterRawMode();
    return terminal;
}

void HoldEndingSignals(bool held) { ENDING_HELD = held; }

bool EndDevice() {
    FlushScreen();
    RAW_MODE_WANTED = 0;
    LeaveRawMode();
    if (ENDING_SIGNAL != 0) {
        signal(ENDING_SIGNAL, SIG_DFL);
        raise(ENDING_SIGNAL);
    }
    return ScreenWritten();
}

// --- input ------------------------------------------------------------

LineWait ReadKeyLine(TypedLine& line, LineEnd& end, int quiet_ms) {
    return ReadTerminalLine(line, end, quiet_ms);
}

// The LF of a CR LF belongs to the line already read: a reader that ends
// its codes so has sent nothing new with it.
bool WaitForKey(LineEnd& end, int milliseconds) {
    for (;;) {
        if (!KeysWaiting(milliseconds)) return false;
        int byte = NextTerminalByte(0);
        if (byte < 0) return true;
        if (!IsRestOfLineEnd(end, byte)) {
            GiveBackTerminalByte();
            return true;
        }
    }
}

void Alert() {
    PutScreenBytes("\a", 1);
    FlushScreen();
    SleepMilliseconds(1000);
}

const char* PlatformHelpOption() { return ""; }
