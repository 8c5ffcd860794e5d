// The console on Windows: key events from the console input with our own
// echo and editing, or plain lines when standard input is a pipe or a file.
// A byte is a character of the ANSI code page in both directions, whatever
// code pages the console itself is set to, so entries and file names are
// the bytes other Windows programs read from the day file.
#include <windows.h>

#include "clock_io.h"
#include "console_device_io.h"
#include "console_io.h"
#include "line_input.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// Room for one character of any ANSI code page, UTF-8 included.
const int CHARACTER_ROOM = 4;

static HANDLE INPUT_HANDLE;
static HANDLE OUTPUT_HANDLE;
static bool KEYBOARD;  // standard input is a console
static bool SCREEN;    // standard output is a console
static DWORD SAVED_MODE;
static DWORD SAVED_OUTPUT_MODE;
static bool OUTPUT_MODE_CHANGED;
static bool SCREEN_FAILED;

static char OUTPUT[65536];
static int OUTPUT_LENGTH;
static wchar_t WIDE_OUTPUT[sizeof OUTPUT];
// Something stands on the cursor's row after the last line end.
static bool ROW_STARTED;
// The same for what reached the screen; read by the handler of Ctrl+C.
static volatile LONG SHOWN_ROW_STARTED;
// The window's title as it was at start, given back at every end.
static wchar_t SAVED_TITLE[1024];
static bool TITLE_CHANGED;

// A piped read failed: what followed, if anything, never came.
static bool INPUT_FAILED;

static INPUT_RECORD EVENTS[128];
static int EVENT_COUNT;
static int EVENT_AT;
static wchar_t REPEATED_UNIT;  // a held key's character still to deliver
static int REPEATS_LEFT;
static wchar_t GIVEN_BACK_UNIT;

// Between the control handler's thread and the loop's: while the station
// looks after lines, Ctrl+C, Ctrl+Break and closing the window end the
// input instead of the process, and the loop ends the process once its
// last look is done.
static volatile LONG ENDING_HELD;
static volatile LONG ENDING_ASKED;
// Windows ends the process some seconds after a close event whatever the
// handler does; the last look takes milliseconds on a reachable share.
const DWORD CLOSE_WAIT_MS = 4500;
// What the system's own handler ends a process with on Ctrl+C, so that
// cmd.exe's errorlevel is the same.
const UINT ENDED_BY_CONTROL = 0xC000013A;

// --- output -----------------------------------------------------------

// A viewer of our output that went away (`scanlog | more`, quit early) is
// no fault; a full disk under a log of the screen is.
static void WriteAll(const char* bytes, int count) {
    int done = 0;
    while (done < count) {
        DWORD written = 0;
        if (!WriteFile(OUTPUT_HANDLE, bytes + done, (DWORD)(count - done), &written, nullptr) ||
            written == 0) {
            DWORD error = GetLastError();
            // Wine says "not connected" where Windows says "no data".
            if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE &&
                error != ERROR_PIPE_NOT_CONNECTED)
                SCREEN_FAILED = true;
            break;
        }
        done += (int)written;
    }
}

static void WriteAllWide(const wchar_t* units, int count) {
    int done = 0;
    while (done < count) {
        DWORD written = 0;
        if (!WriteConsoleW(OUTPUT_HANDLE, units + done, (DWORD)(count - done), &written, nullptr) ||
            written == 0) {
            SCREEN_FAILED = true;
            break;
        }
        done += (int)written;
    }
}

static void FlushOutput() {
    if (OUTPUT_LENGTH == 0) return;
    SHOWN_ROW_STARTED = OUTPUT[OUTPUT_LENGTH - 1] != '\n';
    if (SCREEN) {
        int units = MultiByteToWideChar(CP_ACP, 0, OUTPUT, OUTPUT_LENGTH, WIDE_OUTPUT,
                                        (int)(sizeof WIDE_OUTPUT / sizeof WIDE_OUTPUT[0]));
        WriteAllWide(WIDE_OUTPUT, units);
    } else {
        WriteAll(OUTPUT, OUTPUT_LENGTH);
    }
    OUTPUT_LENGTH = 0;
}

// Bytes of one call stay in one flush, so that a double-byte character is
// never converted in halves.
static void PutRaw(const char* bytes, int count) {
    if (OUTPUT_LENGTH + count > (int)sizeof OUTPUT) FlushOutput();
    for (int i = 0; i < count; i++) OUTPUT[OUTPUT_LENGTH++] = bytes[i];
}

static void PutScreenForm(const char* bytes, int count) {
    char shown[2 * TEXT_CAPACITY];
    int length = 0;
    for (int i = 0; i < count; i++) length += ScreenForm((unsigned char)bytes[i], shown + length);
    PutRaw(shown, length);
    if (length > 0) ROW_STARTED = true;
}

void PutLineEnd() {
    PutRaw("\r\n", 2);
    ROW_STARTED = false;
}

// No text of the program is longer than a Text.
void PutText(const char* bytes, int count) {
    PutScreenForm(bytes, count < TEXT_CAPACITY ? count : TEXT_CAPACITY);
}

// --- console mode -----------------------------------------------------

static HANDLE StandardInput() {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return handle;
    // Started without a standard input: the keyboard is still there.
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The window's title says where the codes go ("scanlog - C:\Scan"), not
// which exe was started: the folder is what "Start in" set, or failed to.
static void ShowFolderInTitle() {
    // An empty title reads as 0 characters, as a failure does.
    if (GetConsoleTitleW(SAVED_TITLE, sizeof SAVED_TITLE / sizeof SAVED_TITLE[0]) == 0)
        SAVED_TITLE[0] = L'\0';
    char title[MAX_PATH + 16] = "scanlog - ";
    DWORD at = (DWORD)strlen(title);
    DWORD length = GetCurrentDirectoryA((DWORD)sizeof title - at, title + at);
    if (length > 0 && length < sizeof title - at) TITLE_CHANGED = SetConsoleTitleA(title) != 0;
}

static void GiveBackModes() {
    // With the extended flags, so that QuickEdit comes back as it was.
    if (KEYBOARD) SetConsoleMode(INPUT_HANDLE, SAVED_MODE | ENABLE_EXTENDED_FLAGS);
    if (OUTPUT_MODE_CHANGED) SetConsoleMode(OUTPUT_HANDLE, SAVED_OUTPUT_MODE);
    if (TITLE_CHANGED) SetConsoleTitleW(SAVED_TITLE);
}

// The next program's output gets a row of its own, as on a POSIX terminal:
// a half-typed code or a prompt is ended. The console's own cursor tells
// best, a full row having moved it on already.
static void EndShownRow() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    bool started = SCREEN && GetConsoleScreenBufferInfo(OUTPUT_HANDLE, &info)
                       ? info.dwCursorPosition.X != 0
                       : SHOWN_ROW_STARTED != 0;
    DWORD written;
    if (started) WriteFile(OUTPUT_HANDLE, "\r\n", 2, &written, nullptr);
}

// A key let go, with no character: it wakes a wait on the console, and the
// key reader skips it. A pipe is asked every few milliseconds anyway.
static void WakeTheRead() {
    if (!KEYBOARD) return;
    INPUT_RECORD record;
    ZeroMemory(&record, sizeof record);
    record.EventType = KEY_EVENT;
    DWORD written = 0;
    WriteConsoleInputW(INPUT_HANDLE, &record, 1, &written);
}

// Ctrl+C, Ctrl+Break and closing the window end us on a thread of the
// system's: cmd.exe, which ignores Ctrl+C, goes on in the same console and
// needs its line input, echo, QuickEdit and title back. FALSE lets the
// system's own handler end the process as before; while the station looks
// after lines, the loop is woken to end its input first.
static BOOL WINAPI GiveBackOnEnd(DWORD event) {
    if (ENDING_HELD) {
        InterlockedExchange(&ENDING_ASKED, 1);
        WakeTheRead();
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
        // The loop's ExitProcess ends this thread before the wait is over.
        Sleep(CLOSE_WAIT_MS);
    }
    EndShownRow();
    GiveBackModes();
    return FALSE;
}

bool StartDevice() {
    ShowFolderInTitle();
    INPUT_HANDLE = StandardInput();
    OUTPUT_HANDLE = GetStdHandle(STD_OUTPUT_HANDLE);
    // A code's bytes must stay characters on the screen: with VT
    // processing on, the ones that become C1 controls would drive it.
    SCREEN = GetConsoleMode(OUTPUT_HANDLE, &SAVED_OUTPUT_MODE) != 0;
    if (SCREEN && (SAVED_OUTPUT_MODE & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        OUTPUT_MODE_CHANGED = SetConsoleMode(OUTPUT_HANDLE,
                                             SAVED_OUTPUT_MODE &
                                                 ~(DWORD)ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    KEYBOARD = GetConsoleMode(INPUT_HANDLE, &SAVED_MODE) != 0;
    if (KEYBOARD || OUTPUT_MODE_CHANGED || TITLE_CHANGED)
        SetConsoleCtrlHandler(GiveBackOnEnd, TRUE);
    if (!KEYBOARD) return false;
    // Processed input stays on, so Ctrl+C, Ctrl+Break and closing the
    // window end us the system's way. Without VT input, cursor and
    // function keys arrive as keys without a character, not as sequences.
    // QuickEdit goes off: a click would start a selection that holds our
    // output and swallows the reader's keys until someone presses Esc.
    // Without the extended flags the console ignores the QuickEdit bit.
    DWORD mode = SAVED_MODE | ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS;
    mode &= ~(DWORD)(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT |
                     ENABLE_QUICK_EDIT_MODE);
    SetConsoleMode(INPUT_HANDLE, mode);
    return true;
}

bool EndDevice() {
    FlushOutput();
    GiveBackModes();
    if (ENDING_ASKED) ExitProcess(ENDED_BY_CONTROL);
    return !SCREEN_FAILED;
}

// --- keys -------------------------------------------------------------

// The character a key event brings, or 0. Alt with digits on the numeric
// keypad, which readers use for control characters, delivers its character
// when Alt is let go; every other key delivers it when pressed.
static wchar_t CharacterOf(const KEY_EVENT_RECORD& key) {
    if (key.bKeyDown || key.wVirtualKeyCode == VK_MENU) return key.uChar.UnicodeChar;
    return 0;
}

// Output is held until we would wait for input, so that everything asked
// for is on screen before the program waits. Keys are never flushed: what
// was typed during an alert is read after it.
static bool FillEvents() {
    FlushOutput();
    DWORD got = 0;
    if (!ReadConsoleInputW(INPUT_HANDLE, EVENTS, (DWORD)(sizeof EVENTS / sizeof EVENTS[0]), &got))
        return false;
    EVENT_COUNT = (int)got;
    EVENT_AT = 0;
    return true;
}

// The next UTF-16 unit typed; false when the console is gone.
static bool NextUnit(wchar_t* unit) {
    if (GIVEN_BACK_UNIT != 0) {
        *unit = GIVEN_BACK_UNIT;
        GIVEN_BACK_UNIT = 0;
        return true;
    }
    while (REPEATS_LEFT == 0) {
        if (ENDING_ASKED) return false;
        if (EVENT_AT == EVENT_COUNT && !FillEvents()) return false;
        if (EVENT_AT == EVENT_COUNT) continue;
        const INPUT_RECORD& event = EVENTS[EVENT_AT++];
        if (event.EventType != KEY_EVENT) continue;
        REPEATED_UNIT = CharacterOf(event.Event.KeyEvent);
        if (REPEATED_UNIT == 0) continue;  // cursor, function and shift keys
        REPEATS_LEFT = event.Event.KeyEvent.wRepeatCount > 0 ? event.Event.KeyEvent.wRepeatCount
                                                             : 1;
    }
    REPEATS_LEFT--;
    *unit = REPEATED_UNIT;
    return true;
}

static bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool IsLowSurrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One typed character as ANSI bytes: a character outside the code page
// becomes its default character, as in any other ANSI program, and
// `lost` tells so.
static int AnsiCharacter(wchar_t first, char bytes[CHARACTER_ROOM], bool* lost) {
    wchar_t units[2] = {first, 0};
    int count = 1;
    wchar_t next;
    if (IsHighSurrogate(first) && NextUnit(&next)) {
        if (IsLowSurrogate(next)) units[count++] = next;
        else GIVEN_BACK_UNIT = next;
    }
    // No best fit: it would store a look-alike, ← as ‹ or ¥ as Y, where
    // the code page's default character tells that something was lost.
    BOOL used_default = FALSE;
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, count, bytes,
                                     CHARACTER_ROOM, nullptr, &used_default);
    *lost = used_default != FALSE;
    // UTF-8 as the ANSI code page (a choice since Windows 10) refuses the
    // flag and the question whether a default was used (some systems say
    // one, some the other), and has every character, so nothing is lost.
    DWORD error = length == 0 ? GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_INVALID_FLAGS || error == ERROR_INVALID_PARAMETER)
        length = WideCharToMultiByte(CP_ACP, 0, units, count, bytes, CHARACTER_ROOM, nullptr,
                                     nullptr);
    return length;
}

// --- echo and erase -----------------------------------------------------

// The cursor as a count of cells from the top of the screen buffer.
static bool CursorCell(int* cell, int* width) {
    FlushOutput();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(OUTPUT_HANDLE, &info) || info.dwSize.X <= 0) return false;
    *width = info.dwSize.X;
    *cell = info.dwCursorPosition.Y * *width + info.dwCursorPosition.X;
    return true;
}

static int CursorColumn() {
    int cell, width;
    return CursorCell(&cell, &width) ? cell % width : -1;
}

// Shows an accepted character and notes the cells the console gave it. A
// buffer that scrolled under the echo moved the cursor up a row; the cells
// are the same.
// True when the character took no cell and went with the one before.
static bool Echo(TypedLine& line, const char* bytes, int count) {
    int before, after, width;
    bool measured = SCREEN && CursorCell(&before, &width);
    PutScreenForm(bytes, count);
    if (!measured || !CursorCell(&after, &width)) return false;
    int columns = after - before;
    return MeasuredColumns(line, columns < 0 ? columns + width : columns);
}

// Blanks the last `cells` cells before the cursor and leaves the cursor
// where they began, on the row above when the character sits there.
static void EraseOnScreen(int cells) {
    int cell, width;
    if (!SCREEN || !CursorCell(&cell, &width)) {
        for (int i = 0; i < cells; i++) PutRaw("\b \b", 3);
        return;
    }
    int start = cell - cells;
    if (start < 0) start = 0;  // rows above the buffer are gone
    // Row by row: wine's console redraws a fill that runs past the end of
    // a row only in its buffer, not on the terminal it draws on.
    for (int from = start; from < cell;) {
        int count = width - from % width;
        if (count > cell - from) count = cell - from;
        COORD at = {(SHORT)(from % width), (SHORT)(from / width)};
        DWORD done;
        FillConsoleOutputCharacterW(OUTPUT_HANDLE, L' ', (DWORD)count, at, &done);
        from += count;
    }
    COORD back = {(SHORT)(start % width), (SHORT)(start / width)};
    SetConsoleCursorPosition(OUTPUT_HANDLE, back);
}

// The console moves to the next row as soon as a row is full; Enter then
// starts no second one.
static void EndTypedLine() {
    if (SCREEN && ROW_STARTED && CursorColumn() == 0) ROW_STARTED = false;
    else PutLineEnd();
}

// A mark the console put on the character before goes with it, a lost
// one included.
static void TakeCharacter(TypedLine& line, wchar_t unit) {
    char bytes[CHARACTER_ROOM];
    bool lost;
    int count = AnsiCharacter(unit, bytes, &lost);
    int columns;
    if (!AcceptCharacter(line, bytes, count, &columns)) return;
    if (lost) NoteLostCharacter(line);
    Echo(line, bytes, count);
}

static void TakeBack(TypedLine& line) {
    int columns;
    if (TakeBackCharacter(line, &columns)) EraseOnScreen(columns);
}

LineWait ReadKeyLine(TypedLine& line, LineEnd& end, int quiet_ms) {
    StartLine(line);
    for (;;) {
        if (line.text.length == 0 && quiet_ms >= 0 && !WaitForKey(end, quiet_ms))
            return ROW_LEFT_EMPTY;
        wchar_t unit;
        if (!NextUnit(&unit)) return NO_MORE_INPUT;
        if (IsRestOfLineEnd(end, unit)) continue;
        if (unit == L'\r' || unit == L'\n') {
            EndTypedLine();
            return LINE_READ;
        }
        if (unit == BACKSPACE || unit == DELETE_CHARACTER) {
            TakeBack(line);
            continue;
        }
        // Esc is no character of a code, as on a POSIX terminal.
        if (unit == CTRL_Z || unit == ESCAPE) continue;
        TakeCharacter(line, unit);
    }
}

// --- piped input --------------------------------------------------------

// Through WriteFile: the C runtime's stderr would bring its locale
// functions into the imports. One write, so the line stays whole.
void PutErrorLine(const char* text) {
    char line[TEXT_CAPACITY + 3];
    int length = 0;
    while (text[length] != '\0' && length < TEXT_CAPACITY) {
        line[length] = text[length];
        length++;
    }
    line[length++] = '\r';
    line[length++] = '\n';
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)length, &written, nullptr);
}

// The system's own cause is not said: the line is the same everywhere.
const char* InputFailure() { return INPUT_FAILED ? "" : nullptr; }

int ReadInputBytes(char* into, int room) {
    FlushOutput();
    if (ENDING_ASKED) return 0;
    DWORD got = 0;
    // A pipe ends with ERROR_BROKEN_PIPE, a file with a read of nothing
    // (or ERROR_HANDLE_EOF); any other failure loses what followed, and is
    // said.
    bool read = ReadFile(INPUT_HANDLE, into, (DWORD)room, &got, nullptr) != 0;
    DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (!read && error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) INPUT_FAILED = true;
    return read ? (int)got : 0;
}

// --- waiting for input --------------------------------------------------

// Only a character is input: key-up, focus, mouse and window-size events
// wake a wait on the console too, and the key reader skips them anyway.
static bool BringsCharacter(const INPUT_RECORD& event) {
    return event.EventType == KEY_EVENT && CharacterOf(event.Event.KeyEvent) != 0;
}

static bool CharacterQueued() {
    if (GIVEN_BACK_UNIT != 0 || REPEATS_LEFT > 0) return true;
    while (EVENT_AT < EVENT_COUNT && !BringsCharacter(EVENTS[EVENT_AT])) EVENT_AT++;
    return EVENT_AT < EVENT_COUNT;
}

// Enter is a CR alone on a console: no LF of a CR LF waits here.
bool WaitForKey(LineEnd&, int milliseconds) {
    if (CharacterQueued() || ENDING_ASKED) return true;
    FlushOutput();
    unsigned start = MillisecondsNow();
    for (;;) {
        if (ENDING_ASKED) return true;
        DWORD left = MillisecondsLeft(start, milliseconds);
        if (WaitForSingleObject(INPUT_HANDLE, left) != WAIT_OBJECT_0) return false;
        INPUT_RECORD event;
        DWORD got = 0;
        // A console that is gone: ReadLine tells.
        if (!PeekConsoleInputW(INPUT_HANDLE, &event, 1, &got)) return true;
        if (got == 1 && BringsCharacter(event)) return true;
        if (got == 1) ReadConsoleInputW(INPUT_HANDLE, &event, 1, &got);
        else if (left == 0) return false;
    }
}

// A pipe cannot be waited on: it is asked every few milliseconds.
bool InputBytesWaiting(int milliseconds) {
    // The screen goes out only before a wait, one write for many lines.
    FlushOutput();
    unsigned start = MillisecondsNow();
    for (;;) {
        DWORD available = 0;
        // A file, or a pipe whose writer is gone, answers a read at once.
        if (!PeekNamedPipe(INPUT_HANDLE, nullptr, 0, nullptr, &available, nullptr) ||
            available > 0 || ENDING_ASKED)
            return true;
        DWORD left = MillisecondsLeft(start, milliseconds);
        if (left == 0) return false;
        SleepMilliseconds(left < 10 ? (int)left : 10);
    }
}

void Alert() {
    FlushOutput();
    MessageBeep(MB_OK);
    SleepMilliseconds(1000);
}

void HoldEndingSignals(bool held) { InterlockedExchange(&ENDING_HELD, held ? 1 : 0); }

const char* PlatformHelpOption() { return "/?"; }
