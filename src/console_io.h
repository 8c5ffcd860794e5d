// Console operations of the capture loop and the alert. Each platform file
// builds them on its own console; piped input is read the same way on both.
#ifndef SCANLOG_CONSOLE_IO_H
#define SCANLOG_CONSOLE_IO_H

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
// What ReadLineUnlessQuiet ended with.
enum LineWait { LINE_READ, ROW_LEFT_EMPTY, NO_MORE_INPUT };
// ReadLine, but it gives up once the row stood empty for `quiet_ms`
// (< 0: never), nothing typed or all of it erased again: ROW_LEFT_EMPTY,
// the row showing the prompt alone and nothing kept. NO_MORE_INPUT where
// ReadLine is false.
LineWait ReadLineUnlessQuiet(Text& line, int quiet_ms);
// False when the line just read held a character the ANSI code page lacks
// (Windows): the line shows its default character in its place and must
// not be stored.
bool LineKeptEveryCharacter();

// Whether a person types at the console; piped or redirected input has
// nobody watching the screen.
bool InputIsKeyboard();

// True as soon as input waits to be read, the end of piped input
// included; false once `milliseconds` passed without any. Nothing is read
// or echoed: the keys stay for ReadLine.
bool WaitForInput(int milliseconds);

// While `held`, a signal that would end the program (Ctrl+C, a kill, a
// hang-up) ends the input instead, and EndConsole then ends the program as
// the signal would have: so that what the loop must do at its end is done.
void HoldEndingSignals(bool held);

// The system's alert sound, then a wait of 1000 ms; keys stay queued.
void Alert();

// The system's own way of asking a program for help, beside --help and -h:
// "/?" on Windows, "" where there is none.
const char* PlatformHelpOption();

#endif
