// The console both systems share: piped input cut into lines, the waits,
// the line's read and what a failed read says. What differs, the keyboard
// and the screen, comes from console_device_io.h.
#include <string.h>

#include "console_device_io.h"
#include "console_io.h"
#include "line_input.h"

struct Console {
    bool keyboard;
    bool failure_said;
    TypedLine typed;
    LineEnd key_end;
    PipedInput piped;
};
static Console CONSOLE;

void WriteText(const Text& text) { PutText(text.bytes, text.length); }

void WriteText(const char* literal) { PutText(literal, (int)strlen(literal)); }

void WriteLine(const Text& text) {
    WriteText(text);
    PutLineEnd();
}

void WriteLine(const char* literal) {
    WriteText(literal);
    PutLineEnd();
}

void StartConsole() { CONSOLE.keyboard = StartDevice(); }

// Codes after a failed read are lost, so it is said once, where the
// operator or a script's log sees it.
static void SayReadFailure(Console& console) {
    const char* cause = InputFailure();
    if (cause == nullptr || console.failure_said) return;
    console.failure_said = true;
    Text said;
    SetText(said, "scanlog: cannot read the input");
    if (cause[0] != '\0') {
        AppendText(said, ": ");
        AppendText(said, cause);
    }
    char text[TEXT_CAPACITY + 1];
    CopyAsCString(said, text);
    PutErrorLine(text);
}

bool EndConsole() {
    SayReadFailure(CONSOLE);
    bool screen_written = EndDevice();
    return screen_written && InputFailure() == nullptr;
}

static void FillPiped(PipedInput& piped) {
    TakePipedBytes(piped, ReadInputBytes(piped.bytes, (int)sizeof piped.bytes));
}

static bool ReadPiped(Console& console) {
    for (;;) {
        PipedLine got = TakePipedLine(console.piped, console.typed);
        if (got != PIPED_BYTES_WANTED) return got == PIPED_LINE;
        FillPiped(console.piped);
        SayReadFailure(console);
    }
}

// A read that brings only the LF of a CR LF brings nothing new: the wait
// goes on.
static bool WaitForPiped(PipedInput& piped, int milliseconds) {
    while (!PipedBytesLeft(piped)) {
        if (!InputBytesWaiting(milliseconds)) return false;
        FillPiped(piped);
    }
    return true;
}

bool WaitForInput(int milliseconds) {
    if (CONSOLE.keyboard) return WaitForKey(CONSOLE.key_end, milliseconds);
    return WaitForPiped(CONSOLE.piped, milliseconds);
}

static LineWait ReadTyped(Console& console, int quiet_ms) {
    if (console.keyboard) {
        LineWait got = ReadKeyLine(console.typed, console.key_end, quiet_ms);
        if (got == NO_MORE_INPUT) SayReadFailure(console);
        return got;
    }
    if (quiet_ms >= 0 && !WaitForPiped(console.piped, quiet_ms)) return ROW_LEFT_EMPTY;
    if (!ReadPiped(console)) return NO_MORE_INPUT;
    WriteLine(console.typed.text);
    return LINE_READ;
}

// A keyboard line cut short by the end of input still shows what was
// typed; a piped read that brought no line leaves `line` as it was.
LineWait ReadLineUnlessQuiet(Text& line, int quiet_ms) {
    LineWait got = ReadTyped(CONSOLE, quiet_ms);
    if (CONSOLE.keyboard || got == LINE_READ) {
        ClearText(line);
        AppendText(line, CONSOLE.typed.text);
    }
    return got;
}

bool ReadLine(Text& line) { return ReadLineUnlessQuiet(line, -1) == LINE_READ; }

bool InputIsKeyboard() { return CONSOLE.keyboard; }

// Piped bytes are taken as they are: none is ever lost.
bool LineKeptEveryCharacter() { return KeptEveryCharacter(CONSOLE.typed); }
