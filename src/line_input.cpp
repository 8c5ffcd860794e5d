#include "line_input.h"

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

void StartLine(TypedLine& line) {
    ClearText(line.text);
    line.character_count = 0;
    line.lost_count = 0;
    line.disputed_count = 0;
    line.full = false;
}

bool AcceptCharacter(TypedLine& line, const char* bytes, int count, int* columns) {
    if (count < 1 || line.full) return false;
    if (line.text.length + count > LINE_CAPACITY) {
        line.full = true;
        return false;
    }
    char shown[2];
    *columns = count == 1 ? ScreenForm((unsigned char)bytes[0], shown) : 1;
    AppendBytes(line.text, bytes, (size_t)count);
    int at = line.character_count++;
    line.character_bytes[at] = (unsigned char)count;
    line.character_columns[at] = (unsigned char)*columns;
    line.lost[at] = 0;
    line.disputed[at] = 0;
    return true;
}

void NoteLostCharacter(TypedLine& line) {
    if (line.character_count == 0) return;
    line.lost[line.character_count - 1]++;
    line.lost_count++;
}

void NoteDisputedWidth(TypedLine& line) {
    if (line.character_count == 0 || LastWidthDisputed(line)) return;
    line.disputed[line.character_count - 1] = 1;
    line.disputed_count++;
}

bool MeasuredColumns(TypedLine& line, int columns) {
    if (line.character_count == 0 || columns < 0 || columns > 255) return false;
    int last = line.character_count - 1;
    if (columns > 0 || last == 0) {
        line.character_columns[last] = (unsigned char)columns;
        return false;
    }
    // A line holds at most 254 bytes, so the sums fit.
    line.character_bytes[last - 1] = (unsigned char)(line.character_bytes[last - 1] +
                                                     line.character_bytes[last]);
    line.lost[last - 1] = (unsigned char)(line.lost[last - 1] + line.lost[last]);
    // Both disputed: the joined character counts once.
    if (line.disputed[last - 1] && line.disputed[last]) line.disputed_count--;
    line.disputed[last - 1] = (unsigned char)(line.disputed[last - 1] | line.disputed[last]);
    line.character_count--;
    return true;
}

bool EndsWithSingleByteCharacters(const TypedLine& line, int count) {
    if (count > line.character_count) return false;
    for (int i = line.character_count - count; i < line.character_count; i++)
        if (line.character_bytes[i] != 1) return false;
    return true;
}

bool TakeBackCharacter(TypedLine& line, int* columns) {
    if (line.character_count == 0) return false;
    line.full = false;
    int last = --line.character_count;
    line.text.length -= line.character_bytes[last];
    line.lost_count -= line.lost[last];
    line.disputed_count -= line.disputed[last];
    *columns = line.character_columns[last];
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
static void TakeWholeLine(TypedLine& line, const char* bytes, int count) {
    StartLine(line);
    // The usual piped line is taken in one copy; nothing of a piped line is
    // ever taken back, so it needs no record of its characters.
    if (count <= LINE_CAPACITY && AllSingleBytes(bytes, count)) {
        AppendBytes(line.text, bytes, (size_t)count);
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

bool IsRestOfLineEnd(LineEnd& end, int key) {
    bool after_cr = end.after_cr;
    end.after_cr = key == '\r';
    return key == '\n' && after_cr;
}

void TakePipedBytes(PipedInput& input, int count) {
    input.at = 0;
    input.length = count > 0 ? count : 0;
    if (count <= 0) input.ended = true;
}

// The line cut so far, handed over and begun afresh.
static PipedLine EndCut(PipedInput& input, TypedLine& line) {
    TakeWholeLine(line, input.cut, input.cut_length);
    input.cut_length = 0;
    input.cut_begun = false;
    return PIPED_LINE;
}

PipedLine TakePipedLine(PipedInput& input, TypedLine& line) {
    for (;;) {
        if (input.at == input.length) {
            if (!input.ended) return PIPED_BYTES_WANTED;
            return input.cut_begun ? EndCut(input, line) : PIPED_ENDED;
        }
        unsigned char byte = (unsigned char)input.bytes[input.at++];
        if (IsRestOfLineEnd(input.end, byte)) continue;
        input.cut_begun = true;
        // A reader on a serial port ends its codes with CR alone, as Enter
        // does at the keyboard.
        if (byte == '\r' || byte == '\n') return EndCut(input, line);
        // Dropped as the console drops it, before it takes room.
        if (byte == CTRL_Z) continue;
        if (input.cut_length < (int)sizeof input.cut) input.cut[input.cut_length++] = (char)byte;
    }
}

bool PipedBytesLeft(PipedInput& input) {
    if (input.at < input.length && input.end.after_cr && input.bytes[input.at] == '\n') {
        input.at++;
        input.end.after_cr = false;
    }
    return input.at < input.length || input.ended;
}
