// The bytes of a POSIX terminal, or of the pipe or file in its place, held
// in one buffer each way. The line editor reads and shows through the
// first four calls only, so a fuzzer or a test can stand in for them.
#ifndef SCANLOG_TERMINAL_IO_H
#define SCANLOG_TERMINAL_IO_H

const int NO_KEY_BYTE = -2;  // nothing arrived within the wait
const int END_OF_KEYS = -1;
// The next input byte; `wait_ms` < 0 waits for ever. What is held for the
// screen goes out before any wait.
int NextTerminalByte(int wait_ms);
// Only the byte just taken can be given back.
void GiveBackTerminalByte();
void PutScreenBytes(const char* bytes, int count);
// Columns of the terminal, 0 when unknown.
int TerminalWidth();

// --- for the console ------------------------------------------------------

void FlushScreen();
// True as soon as input bytes or the end of input wait to be read; false
// once `milliseconds` passed without.
bool InputWaiting(int milliseconds);
// False once a write to the screen failed, unless it failed because the
// reader of our output went away.
bool ScreenWritten();
// False once a read of the input failed, as against its end: the failure
// was said on the error output then.
bool InputReadWhole();
// For a signal that ends the program: a line end, unless the cursor already
// stands at the start of a row. Only what reached the screen counts.
void EndScreenRow();

#endif
