// The line editor of a POSIX terminal (line_input_posix.cpp): keys become
// a line with our own echo and editing.
#ifndef SCANLOG_TERMINAL_LINE_H
#define SCANLOG_TERMINAL_LINE_H

#include "text.h"

// False when input ended.
bool ReadTerminalLine(Text& line);
// Bytes as a terminal must be shown them: controls, C0 and C1, in a
// visible form that cannot drive it.
void PutTerminalText(const char* bytes, int count);
void PutTerminalLineEnd();

#endif
