#include "line_input.h"

// Byte and column count of each character in the line, newest last.
static unsigned char CHARACTER_BYTES[LINE_CAPACITY];
static unsigned char CHARACTER_COLUMNS[LINE_CAPACITY];
static int CHARACTER_COUNT;
// Once a character did not fit, nothing after it is taken until Enter or
// Backspace: what is stored is always the start of what was typed.
static bool LINE_FULL;
// An LF right after a CR belongs to the same line end, even across reads.
static bool AFTER_CR;

int ScreenForm(unsigned char byte, char shown[2]) {
    if (IsControlByte(byte)) {
        shown[0] = '^';
        shown[1] = (char)(byte ^ 0x40);
        return 2;
    }
    shown[0] = (char)byte;
    return 1;
}

int Utf8Length(unsigned char lead) {
    // C0, C1 and F5..FF never start a valid sequence.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

void StartLine(Text& line) {
    ClearText(line);
    CHARACTER_COUNT = 0;
    LINE_FULL = false;
}

bool AcceptCharacter(Text& line, const char* bytes, int count, int* columns) {
    if (count < 1 || LINE_FULL) return false;
    if (line.length + count > LINE_CAPACITY) {
        LINE_FULL = true;
        return false;
    }
    char shown[2];
    *columns = count == 1 ? ScreenForm((unsigned char)bytes[0], shown) : 1;
    AppendBytes(line, bytes, (size_t)count);
    CHARACTER_BYTES[CHARACTER_COUNT] = (unsigned char)count;
    CHARACTER_COLUMNS[CHARACTER_COUNT] = (unsigned char)*columns;
    CHARACTER_COUNT++;
    return true;
}

bool MeasuredColumns(int columns) {
    if (CHARACTER_COUNT == 0 || columns < 0 || columns > 255) return false;
    int last = CHARACTER_COUNT - 1;
    if (columns > 0 || last == 0) {
        CHARACTER_COLUMNS[last] = (unsigned char)columns;
        return false;
    }
    // A line holds at most 254 bytes, so the sum fits.
    CHARACTER_BYTES[last - 1] = (unsigned char)(CHARACTER_BYTES[last - 1] + CHARACTER_BYTES[last]);
    CHARACTER_COUNT--;
    return true;
}

bool LineFull() { return LINE_FULL; }

bool EndsWithSingleByteCharacters(int count) {
    if (count > CHARACTER_COUNT) return false;
    for (int i = CHARACTER_COUNT - count; i < CHARACTER_COUNT; i++)
        if (CHARACTER_BYTES[i] != 1) return false;
    return true;
}

bool TakeBackCharacter(Text& line, int* columns) {
    if (CHARACTER_COUNT == 0) return false;
    LINE_FULL = false;
    CHARACTER_COUNT--;
    line.length -= CHARACTER_BYTES[CHARACTER_COUNT];
    *columns = CHARACTER_COLUMNS[CHARACTER_COUNT];
    return true;
}

// The second byte of a sequence that is overlong, a surrogate or past
// U+10FFFF: a loose decoder would still read, say, E0 82 85 as U+0085.
static bool IsOutOfRange(unsigned char lead, unsigned char second) {
    return (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
           (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F);
}

bool ContinuesUtf8(const char* bytes, int count, unsigned char next) {
    unsigned char lead = (unsigned char)bytes[0];
    if (count < 1 || count >= Utf8Length(lead) || !IsUtf8Continuation(next)) return false;
    return count > 1 || !IsOutOfRange(lead, next);
}

int CharacterAt(const char* bytes, int count) {
    int length = Utf8Length((unsigned char)bytes[0]);
    if (length > count) return 1;
    for (int i = 1; i < length; i++)
        if (!ContinuesUtf8(bytes, i, (unsigned char)bytes[i])) return 1;
    return length;
}

// Bytes that are each a character of their own.
static bool AllSingleBytes(const char* bytes, int count) {
    for (int i = 0; i < count; i++)
        if (Utf8Length((unsigned char)bytes[i]) > 1) return false;
    return true;
}

// The bytes of one input line, Ctrl+Z already dropped: the line gets what
// the console would have accepted of them, and nothing of it can be taken
// back.
static void TakeWholeLine(Text& line, const char* bytes, int count) {
    StartLine(line);
    // The usual piped line is taken in one copy; nothing of a piped line is
    // ever taken back, so it needs no record of its characters.
    if (count <= LINE_CAPACITY && AllSingleBytes(bytes, count)) {
        AppendBytes(line, bytes, (size_t)count);
        return;
    }
    int at = 0;
    while (at < count) {
        int length = CharacterAt(bytes + at, count - at);
        int columns;
        AcceptCharacter(line, bytes + at, length, &columns);
        at += length;
    }
}

bool IsRestOfLineEnd(int key) {
    bool after_cr = AFTER_CR;
    AFTER_CR = key == '\r';
    return key == '\n' && after_cr;
}

bool ReadPipedLine(Text& line) {
    // Bytes past what an entry can hold are read and dropped up to the
    // line end; a few more than it holds keep the cut a character cut.
    char bytes[LINE_CAPACITY + 4];
    int count = 0;
    bool got_any = false;
    for (;;) {
        int byte = NextPipedByte();
        if (byte < 0) {
            if (!got_any) return false;
            break;
        }
        if (IsRestOfLineEnd(byte)) continue;
        got_any = true;
        // A reader on a serial port ends its codes with CR alone, as Enter
        // does at the keyboard.
        if (byte == '\r' || byte == '\n') break;
        // Dropped as the console drops it, before it takes room.
        if (byte == CTRL_Z) continue;
        if (count < (int)sizeof bytes) bytes[count++] = (char)byte;
    }
    TakeWholeLine(line, bytes, count);
    return true;
}
