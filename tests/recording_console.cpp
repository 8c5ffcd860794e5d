#include "recording_console.h"

#include "console.h"

static std::string SCREEN;
static int ALERTS;

const std::string& RecordedScreen() { return SCREEN; }
int RecordedAlerts() { return ALERTS; }

void ForgetScreen() {
    SCREEN.clear();
    ALERTS = 0;
}

void StartConsole() {}
bool EndConsole() { return true; }
void WriteText(const Text& text) { SCREEN.append(text.bytes, (size_t)text.length); }
void WriteText(const char* literal) { SCREEN += literal; }
void WriteLine(const Text& text) {
    WriteText(text);
    SCREEN += "\r\n";
}
void WriteLine(const char* literal) {
    SCREEN += literal;
    SCREEN += "\r\n";
}
bool ReadLine(Text&) { return false; }
static std::string PIPED;
static size_t PIPED_AT;

void FeedPipedInput(const std::string& bytes) {
    PIPED = bytes;
    PIPED_AT = 0;
}

int NextPipedByte() { return PIPED_AT < PIPED.size() ? (unsigned char)PIPED[PIPED_AT++] : -1; }
void Alert() { ALERTS++; }
