// What each system's console gives the shared console of console.cpp:
// its modes, the screen, the keyboard's edited line, the input's bytes and
// the waits for them, one platform file each.
#ifndef SCANLOG_CONSOLE_DEVICE_IO_H
#define SCANLOG_CONSOLE_DEVICE_IO_H

#include "console_io.h"
#include "line_input.h"

// Makes the console ready for our own line input; true when the input is
// a keyboard, which ReadKeyLine and WaitForKey then read.
bool StartDevice();
// Gives the console back as it was found; false when something could not
// be written to the screen (a reader of our output that went away does not
// count). May end the program as a held ending signal would have.
bool EndDevice();

// Text at the cursor in a form that cannot drive the screen; CR LF.
void PutText(const char* bytes, int count);
void PutLineEnd();

// A line typed with echo and editing, or ROW_LEFT_EMPTY once `quiet_ms`
// (< 0: never) passed with the row empty; NO_MORE_INPUT when the keyboard
// is gone. `end` is the keyboard's, across lines.
LineWait ReadKeyLine(TypedLine& line, LineEnd& end, int quiet_ms);
// True as soon as a key that makes no line end of its own waits; nothing
// is echoed, and the key stays for ReadKeyLine.
bool WaitForKey(LineEnd& end, int milliseconds);

// The screen goes out, then at most `room` bytes of piped input, waiting
// for them; 0 at its end, after an ending signal, or when the read failed.
int ReadInputBytes(char* into, int room);
// The screen goes out; true as soon as ReadInputBytes would not wait.
bool InputBytesWaiting(int milliseconds);
// Why a read failed, "" where the system does not say; nullptr while
// none did.
const char* InputFailure();
// One line on the error output.
void PutErrorLine(const char* text);

#endif
