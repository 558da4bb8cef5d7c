/*
 * ASCII case folding and a whole-string UTF-8 check; the case helpers change only the letters A-Z
 * or a-z, byte by byte, so multi-byte UTF-8 text keeps its length and its other bytes.
 */
#pragma once
// Small text helpers that several harnesses check their outputs with.
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace fuzz {

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Decodes one character at a time from the front; empty input counts as valid.
inline bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        const text::DecodedChar c = text::decodeUtf8(s);
        if (!c.valid) return false;
        s.remove_prefix(c.length);
    }
    return true;
}

}  // namespace fuzz
