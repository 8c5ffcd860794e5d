// The rules of line input that both consoles share: what a character is,
// how a byte looks on screen, what fits into one entry, and how piped input
// is cut into entries.
#ifndef SCANLOG_LINE_INPUT_H
#define SCANLOG_LINE_INPUT_H

#include "text.h"

// The console takes at most this many bytes into one line.
const int LINE_CAPACITY = 254;

// A control byte is shown as ^X so that a code carrying GS or EOT can never
// drive the terminal. Fills `shown` with 1 or 2 bytes and returns how many.
int ScreenForm(unsigned char byte, char shown[2]);
inline bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// How many bytes a UTF-8 character starting with `lead` has (2 to 4), or 1
// when the byte cannot start a multi-byte character.
int Utf8Length(unsigned char lead);
inline bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The line being typed, one character at a time, so that Backspace takes
// back a whole character with the columns its echo took.
void StartLine(Text& line);
// False when the character would not fit: it is then neither kept nor shown.
bool AcceptCharacter(Text& line, const char* bytes, int count, int* columns);
// A console that measures its echo keeps the cells the last character
// really took: one moved to the next row, or a wide one, takes more.
void MeasuredColumns(int columns);
// False when the line is empty.
bool TakeBackCharacter(Text& line, int* columns);

// Piped input: feed the bytes of one input line (its line end already cut
// off); the line gets what the console would have accepted of them, and
// nothing of it can be taken back.
void TakeWholeLine(Text& line, const char* bytes, int count);

// Piped input comes from the platform's console file, a byte at a time:
// the next byte, or -1 at the end of input.
int NextPipedByte();
// One piped line: LF or CR LF ends it, and a last line without line end
// still counts. False at the end of input.
bool ReadPipedLine(Text& line);

#endif
