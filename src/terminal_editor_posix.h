// The line editor of a POSIX terminal (terminal_editor_posix.cpp): keys become
// a line with our own echo and editing.
#ifndef SCANLOG_TERMINAL_EDITOR_POSIX_H
#define SCANLOG_TERMINAL_EDITOR_POSIX_H

#include "console_io.h"
#include "line_input.h"
#include "text.h"

// What a character is and how many columns it takes, from the terminal's
// character set; UTF-8 until told.
void UseCharacterSet(CharacterSet set);
// A line, or ROW_LEFT_EMPTY once `quiet_ms` (< 0: never) passed with the
// line empty, nothing typed or all of it erased. After a stop and continue
// the row is drawn again, prompt and all, where the cursor then stands.
// `end` is the keyboard's, across lines.
LineWait ReadTerminalLine(TypedLine& line, LineEnd& end, int quiet_ms);
// Bytes as a terminal must be shown them: controls, C0 and C1, in a
// visible form that cannot drive it.
void PutTerminalText(const char* bytes, int count);
void PutTerminalLineEnd();

#endif
