// Texts of the program: a length and at most 255 bytes, never converted.
// A fixed buffer keeps the 255-byte cap in the type and costs no allocation
// per entry.
#ifndef SCANLOG_TEXT_H
#define SCANLOG_TEXT_H

#include <cstddef>
#include <cstring>

const int TEXT_CAPACITY = 255;

struct Text {
    int length;
    char bytes[TEXT_CAPACITY];
};

inline void ClearText(Text& text) { text.length = 0; }

// Bytes past the capacity are dropped, as a fixed-size text would drop them.
inline void AppendBytes(Text& text, const char* bytes, size_t count) {
    size_t room = (size_t)(TEXT_CAPACITY - text.length);
    if (count > room) count = room;
    memcpy(text.bytes + text.length, bytes, count);
    text.length += (int)count;
}

inline void AppendText(Text& text, const char* literal) {
    AppendBytes(text, literal, strlen(literal));
}

inline void AppendText(Text& text, const Text& other) {
    AppendBytes(text, other.bytes, (size_t)other.length);
}

inline void SetText(Text& text, const char* literal) {
    ClearText(text);
    AppendText(text, literal);
}

// For the system calls that take a name ending in NUL.
inline void CopyAsCString(const Text& text, char out[TEXT_CAPACITY + 1]) {
    memcpy(out, text.bytes, (size_t)text.length);
    out[text.length] = '\0';
}

inline bool SameText(const Text& a, const Text& b) {
    return a.length == b.length && memcmp(a.bytes, b.bytes, (size_t)a.length) == 0;
}

#endif
