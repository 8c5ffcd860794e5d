// Texts from and to the strings the tests write their cases in.
#ifndef SCANLOG_TEST_TEXT_H
#define SCANLOG_TEST_TEXT_H

#include <string>

#include "text.h"

inline Text TextOf(const std::string& bytes) {
    Text text;
    ClearText(text);
    AppendBytes(text, bytes.data(), bytes.size());
    return text;
}

inline std::string Shown(const Text& text) { return std::string(text.bytes, (size_t)text.length); }

#endif
