#pragma once
// UTF-8 decoding and conversion with the replacement rule used everywhere:
// every byte that is not part of a valid sequence stands for one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t replacementChar = 0xFFFD;

struct DecodedChar {
    char32_t codePoint;  // replacementChar for an invalid byte
    std::size_t length;  // bytes consumed: 1 for an invalid byte
    bool valid;          // false when the byte at the start was invalid
};

// Decodes the character at the start of a non-empty text. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
DecodedChar decodeUtf8(std::string_view s);

void appendUtf8(std::string& out, char32_t codePoint);

// UTF-8 to UTF-16; each invalid byte becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. Stops at the first NUL.
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace text
