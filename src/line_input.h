// The rules of line input that both consoles share: what a character is,
// how a byte looks on screen, what fits into one entry, and how piped input
// is cut into entries.
#ifndef SCANLOG_LINE_INPUT_H
#define SCANLOG_LINE_INPUT_H

#include "text.h"

// The console takes at most this many bytes into one line.
const int LINE_CAPACITY = 254;

// Keys with a meaning of their own, as both consoles receive them. DEL is
// what Backspace sends on a Linux console, BS what Ctrl+Backspace sends;
// Windows has them the other way round. Either erases.
const int BACKSPACE = 8;
const int DELETE_CHARACTER = 127;
const int ESCAPE = 27;
const int CTRL_Z = 26;

// A control byte is shown as ^X so that a code carrying GS or EOT can never
// drive the terminal. Fills `shown` with 1 or 2 bytes and returns how many.
int ScreenForm(unsigned char byte, char shown[2]);
inline bool IsControlByte(unsigned char code) { return code < 0x20 || code == 0x7F; }

// How many bytes a UTF-8 character starting with `lead` has (2 to 4), or 1
// when the byte cannot start a multi-byte character.
int Utf8Length(unsigned char lead);
inline bool IsUtf8Continuation(unsigned char code) { return (code & 0xC0) == 0x80; }
// Length of the character at the start of `bytes`: a whole valid UTF-8
// sequence, or else the single byte.
int CharacterAt(const char* bytes, int count);
// True when `next` may follow the `count` bytes of a UTF-8 character begun
// but not yet whole: an overlong form, a surrogate or a code past U+10FFFF
// is broken already at its second byte.
bool ContinuesUtf8(const char* bytes, int count, unsigned char next);

// How a terminal's bytes make characters: the locale's character set on a
// POSIX terminal.
enum CharacterSet {
    // A valid UTF-8 sequence is a character; any other byte is one of its own.
    UTF8_CHARACTERS,
    // Every byte is a character of one column (ISO-8859-2, KOI8-R, CP1250...),
    // whatever follows it.
    SINGLE_BYTE_CHARACTERS,
};

// The line being typed, one character at a time, so that Backspace takes
// back a whole character with the columns its echo took.
struct TypedLine {
    Text text;
    // Byte and column count of each character, oldest first.
    unsigned char character_bytes[LINE_CAPACITY];
    unsigned char character_columns[LINE_CAPACITY];
    // Per character, how many typed characters the ANSI code page lacks
    // (Windows): such a line must not be stored.
    unsigned char lost[LINE_CAPACITY];
    // Per character, whether terminals disagree on its columns (POSIX):
    // the row's cells after it are then only our guess.
    unsigned char disputed[LINE_CAPACITY];
    int character_count;
    int lost_count;
    int disputed_count;
    // Once a character did not fit, nothing after it is taken until Enter
    // or Backspace: what is stored is always the start of what was typed.
    bool full;
};

void StartLine(TypedLine& line);
// False when the character would not fit: it is then neither kept nor
// shown, and the line is full until a character is taken back.
bool AcceptCharacter(TypedLine& line, const char* bytes, int count, int* columns);
// The character just accepted stands for one the code page lacks.
void NoteLostCharacter(TypedLine& line);
// The last character takes columns that terminals count differently.
void NoteDisputedWidth(TypedLine& line);
inline bool LastWidthDisputed(const TypedLine& line) {
    return line.character_count > 0 && line.disputed[line.character_count - 1] != 0;
}
// A console that measures its echo keeps the cells the last character
// really took: one moved to the next row, or a wide one, takes more. One
// that took none (a combining mark) goes with the character before it, as
// it does on screen, and Backspace takes both back: true then.
bool MeasuredColumns(TypedLine& line, int columns);
// False when the line is empty.
bool TakeBackCharacter(TypedLine& line, int* columns);
// True when the line's last `count` characters are a byte each.
bool EndsWithSingleByteCharacters(const TypedLine& line, int count);
inline bool KeptEveryCharacter(const TypedLine& line) { return line.lost_count == 0; }

// CR, LF and CR LF each end a line: true for the LF of a CR LF, even one
// that comes in a later read. Every key or byte of one input goes through
// its own LineEnd.
struct LineEnd {
    bool after_cr;
};
bool IsRestOfLineEnd(LineEnd& end, int key);

// Piped input: the bytes of the last read not yet taken, and the line
// being cut from them, which may span reads.
const int PIPED_ROOM = 65536;
struct PipedInput {
    char bytes[PIPED_ROOM];
    int length;
    int at;
    bool ended;  // nothing more will come
    LineEnd end;
    // Bytes past what an entry can hold are read and dropped up to the
    // line end; a few more than it holds keep the cut a character cut.
    char cut[LINE_CAPACITY + 4];
    int cut_length;
    bool cut_begun;
};

// `count` bytes were read into `input.bytes`; none: the input ended.
void TakePipedBytes(PipedInput& input, int count);
// What TakePipedLine found.
enum PipedLine { PIPED_LINE, PIPED_BYTES_WANTED, PIPED_ENDED };
// One piped line: CR, LF or CR LF ends it, and a last line without line
// end still counts.
PipedLine TakePipedLine(PipedInput& input, TypedLine& line);
// True when a line, or the end, can be taken without a read: the LF of a
// CR LF belongs to the line already taken, a reader that ends its codes so
// has sent nothing new with it.
bool PipedBytesLeft(PipedInput& input);

#endif
