#include "recording_console.h"

#include "console_io.h"
#include "test_clock.h"

struct RecordingConsole {
    std::string screen;
    int alerts;
    std::vector<Keys> keys;
    size_t keys_at;
    bool last_refused;
    bool piped_input;
};

static RecordingConsole CONSOLE;

const std::string& RecordedScreen() { return CONSOLE.screen; }
int RecordedAlerts() { return CONSOLE.alerts; }

void ForgetScreen() {
    CONSOLE.screen.clear();
    CONSOLE.alerts = 0;
}

void StartConsole() {}
bool EndConsole() { return true; }
void WriteText(const Text& text) { CONSOLE.screen.append(text.bytes, (size_t)text.length); }
void WriteText(const char* literal) { CONSOLE.screen += literal; }
void WriteLine(const Text& text) {
    WriteText(text);
    CONSOLE.screen += "\r\n";
}
void WriteLine(const char* literal) {
    CONSOLE.screen += literal;
    CONSOLE.screen += "\r\n";
}

void SetInputPiped(bool piped) { CONSOLE.piped_input = piped; }
bool InputIsKeyboard() { return !CONSOLE.piped_input; }

void FeedKeys(const std::vector<Keys>& keys) {
    CONSOLE.keys = keys;
    CONSOLE.keys_at = 0;
}

// A quiet spell passes in waits; the keys after it wait at its end.
bool WaitForInput(int milliseconds) {
    if (CONSOLE.keys_at == CONSOLE.keys.size()) return true;
    Keys& next = CONSOLE.keys[CONSOLE.keys_at];
    if (next.quiet_ms == 0) return true;
    unsigned wait = (unsigned)milliseconds;
    unsigned passed = next.quiet_ms < wait ? next.quiet_ms : wait;
    AdvanceTestClock(passed);
    next.quiet_ms -= passed;
    if (next.quiet_ms == 0) CONSOLE.keys_at++;
    return passed < wait;
}

bool ReadLine(Text& line) {
    while (CONSOLE.keys_at < CONSOLE.keys.size() && CONSOLE.keys[CONSOLE.keys_at].quiet_ms > 0)
        AdvanceTestClock(CONSOLE.keys[CONSOLE.keys_at++].quiet_ms);
    if (CONSOLE.keys_at == CONSOLE.keys.size()) return false;
    const Keys& keys = CONSOLE.keys[CONSOLE.keys_at++];
    ClearText(line);
    AppendBytes(line, keys.line.data(), keys.line.size());
    CONSOLE.last_refused = keys.refused;
    return true;
}

LineWait ReadLineUnlessQuiet(Text& line, int quiet_ms) {
    if (quiet_ms >= 0 && !WaitForInput(quiet_ms)) return ROW_LEFT_EMPTY;
    return ReadLine(line) ? LINE_READ : NO_MORE_INPUT;
}

bool LineKeptEveryCharacter() { return !CONSOLE.last_refused; }
void Alert() { CONSOLE.alerts++; }
void HoldEndingSignals(bool) {}
