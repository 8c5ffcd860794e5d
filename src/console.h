// Console operations of the capture loop and the alert. Each platform file
// builds them on its own console; piped input is read the same way on both.
#ifndef SCANLOG_CONSOLE_H
#define SCANLOG_CONSOLE_H

#include "text.h"

// Makes the console ready for our own line input; once, at start.
void StartConsole();
// Gives the console back as it was found; at a normal end. False when
// something could not be written to the screen (a reader of our output
// that went away does not count), or when the input ended in a failed
// read, which is said on the error output: the exit status must say so.
bool EndConsole();

// Text at the cursor; control bytes appear in caret form.
void WriteText(const Text& text);
void WriteText(const char* literal);
// The same, then CR LF.
void WriteLine(const Text& text);
void WriteLine(const char* literal);

// Waits for a whole line with echo and editing. False only at the end of
// piped input (or when the terminal is gone): a keyboard never ends.
bool ReadLine(Text& line);
// False when the line just read held a character the ANSI code page lacks
// (Windows): the line shows its default character in its place and must
// not be stored.
bool LineKeptEveryCharacter();

// True as soon as input waits to be read, the end of piped input
// included; false once `milliseconds` passed without any. Nothing is read
// or echoed: the keys stay for ReadLine.
bool WaitForInput(int milliseconds);

// The system's alert sound, then a wait of 1000 ms; keys stay queued.
void Alert();

// The system's own way of asking a program for help, beside --help and -h:
// "/?" on Windows, "" where there is none.
const char* PlatformHelpOption();

#endif
