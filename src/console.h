// Console operations of the capture loop and the alert. Each platform file
// builds them on its own console; piped input is read the same way on both.
#ifndef SCANLOG_CONSOLE_H
#define SCANLOG_CONSOLE_H

#include "text.h"

// Makes the console ready for our own line input; once, at start.
void StartConsole();
// Gives the console back as it was found; at a normal end.
void EndConsole();

// Text at the cursor; control bytes appear in caret form.
void WriteText(const Text& text);
void WriteText(const char* literal);
// The same, then CR LF.
void WriteLine(const Text& text);
void WriteLine(const char* literal);

// Waits for a whole line with echo and editing. False only at the end of
// piped input (or when the terminal is gone): a keyboard never ends.
bool ReadLine(Text& line);

// The system's alert sound, then a wait of 1000 ms; keys stay queued.
void Alert();

// The system's own way of asking a program for help, beside --help and -h:
// "/?" on Windows, "" where there is none.
const char* PlatformHelpOption();

#endif
