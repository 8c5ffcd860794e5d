#include "line_input.h"

const unsigned char CTRL_Z = 26;

// Byte and column count of each character in the line, newest last.
static unsigned char CHARACTER_BYTES[LINE_CAPACITY];
static unsigned char CHARACTER_COLUMNS[LINE_CAPACITY];
static int CHARACTER_COUNT;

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
}

bool AcceptCharacter(Text& line, const char* bytes, int count, int* columns) {
    if (count < 1 || line.length + count > LINE_CAPACITY) return false;
    char shown[2];
    *columns = count == 1 ? ScreenForm((unsigned char)bytes[0], shown) : 1;
    AppendBytes(line, bytes, (size_t)count);
    CHARACTER_BYTES[CHARACTER_COUNT] = (unsigned char)count;
    CHARACTER_COLUMNS[CHARACTER_COUNT] = (unsigned char)*columns;
    CHARACTER_COUNT++;
    return true;
}

void MeasuredColumns(int columns) {
    if (CHARACTER_COUNT > 0 && columns >= 0 && columns <= 255)
        CHARACTER_COLUMNS[CHARACTER_COUNT - 1] = (unsigned char)columns;
}

bool TakeBackCharacter(Text& line, int* columns) {
    if (CHARACTER_COUNT == 0) return false;
    CHARACTER_COUNT--;
    line.length -= CHARACTER_BYTES[CHARACTER_COUNT];
    *columns = CHARACTER_COLUMNS[CHARACTER_COUNT];
    return true;
}

// Length of the character at the start of `bytes`: a whole valid UTF-8
// sequence, or else the single byte.
static int CharacterAt(const char* bytes, int count) {
    int length = Utf8Length((unsigned char)bytes[0]);
    if (length > count) return 1;
    for (int i = 1; i < length; i++)
        if (!IsUtf8Continuation((unsigned char)bytes[i])) return 1;
    return length;
}

// Bytes that are each a character of their own and never dropped.
static bool AllPlainBytes(const char* bytes, int count) {
    for (int i = 0; i < count; i++) {
        unsigned char byte = (unsigned char)bytes[i];
        if (byte == CTRL_Z || Utf8Length(byte) > 1) return false;
    }
    return true;
}

void TakeWholeLine(Text& line, const char* bytes, int count) {
    StartLine(line);
    // The usual piped line is taken in one copy; nothing of a piped line is
    // ever taken back, so it needs no record of its characters.
    if (count <= LINE_CAPACITY && AllPlainBytes(bytes, count)) {
        AppendBytes(line, bytes, (size_t)count);
        return;
    }
    int at = 0;
    while (at < count) {
        int length = CharacterAt(bytes + at, count - at);
        int columns;
        // A character that does not fit is skipped whole, as at the keyboard;
        // a smaller one after it may still fit.
        if (!(length == 1 && (unsigned char)bytes[at] == CTRL_Z))
            AcceptCharacter(line, bytes + at, length, &columns);
        at += length;
    }
}

bool ReadPipedLine(Text& line) {
    // Bytes past what an entry can hold are read and dropped up to the
    // line end; a few more than it holds keep the cut a character cut.
    char bytes[LINE_CAPACITY + 4];
    int count = 0;
    bool got_any = false;
    bool cr_last = false;
    for (;;) {
        int byte = NextPipedByte();
        if (byte < 0) {
            if (!got_any) return false;
            break;
        }
        got_any = true;
        if (byte == '\n') break;
        cr_last = byte == '\r';
        if (count < (int)sizeof bytes) bytes[count++] = (char)byte;
    }
    if (cr_last && count > 0 && bytes[count - 1] == '\r') count--;
    TakeWholeLine(line, bytes, count);
    return true;
}
