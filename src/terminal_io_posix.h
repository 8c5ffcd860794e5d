// The bytes of a POSIX terminal, held in one buffer each way; the input's
// bytes for piped lines are read into the shared console's buffer. The
// line editor reads and shows through the first five calls only, so a
// fuzzer or a test can stand in for them.
#ifndef SCANLOG_TERMINAL_IO_POSIX_H
#define SCANLOG_TERMINAL_IO_POSIX_H

#include "line_input.h"

const int NO_KEY_BYTE = -2;  // nothing arrived within the wait
const int END_OF_KEYS = -1;
// The program was stopped and continued meanwhile: another program may
// have written on the screen.
const int SCREEN_TAKEN = -3;
// The window's size changed meanwhile: rows may have been cut or joined.
const int SCREEN_RESIZED = -4;
// The next input byte; `wait_ms` < 0 waits for ever. What is held for the
// screen goes out before any wait.
int NextTerminalByte(int wait_ms);
// Only the byte just taken can be given back.
void GiveBackTerminalByte();
void PutScreenBytes(const char* bytes, int count);
// Columns of the terminal, 0 when unknown.
int TerminalWidth();
// Columns a Unicode character takes on the terminal: 2 for a wide one, 0
// for a combining mark, -1 when the terminal's table does not know it.
int CharacterColumns(unsigned long code);

// --- for the console ------------------------------------------------------

void FlushScreen();
// True as soon as keys or the end of input wait to be read; false once
// `milliseconds` passed without.
bool KeysWaiting(int milliseconds);
// False once a write to the screen failed, unless it failed because the
// reader of our output went away.
bool ScreenWritten();
// For a signal that ends the program: a line end, unless the cursor already
// stands at the start of a row. Only what reached the screen counts.
void EndScreenRow();
// For the handler of SIGCONT: the wait for a key then ends with
// SCREEN_TAKEN, so that the row is drawn again.
void NoteContinued();
// For the handler of SIGWINCH: the wait for a key then ends with
// SCREEN_RESIZED.
void NoteResized();
// For a signal handler: the input ends at the next wait for it, as a pipe
// ends, so that the program does what it must at its end first.
void NoteEndingSignal();
// The terminal's character set as the locale names it, as every terminal
// program takes it; the C and POSIX locales, set where no one chose one,
// most often stand in front of a UTF-8 terminal. Once, at start.
CharacterSet LocaleCharacterSet();

#endif
