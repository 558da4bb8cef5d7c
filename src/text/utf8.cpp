/*
 * Converts between UTF-8 and UTF-16 one code point at a time. decodeUtf8 and appendUtf8 hold the
 * validity rules, and the two whole-string functions loop over them, adding only the surrogate
 * arithmetic. Bad input never stops a conversion; it turns into replacementChar.
 */
#include "text/utf8.hpp"

namespace text {

// Reads s[0] unchecked, so s must not be empty. A failure has length 1, so callers always advance
// and retry at the next byte: E2 82 41 gives two replacements, then "A".
DecodedChar decodeUtf8(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length;
    char32_t cp;
    char32_t min;
    // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so
    // they fall to the last branch with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {replacementChar, 1, false};
    }
    if (s.size() < length) return {replacementChar, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {replacementChar, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {replacementChar, 1, false};
    return {cp, length, true};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes.
    out.reserve(s.size());
    while (!s.empty()) {
        const DecodedChar c = decodeUtf8(s);
        s.remove_prefix(c.length);
        if (c.codePoint >= 0x10000) {
            const char32_t v = c.codePoint - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(c.codePoint);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size() && s[i] != 0; ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i skips the
            // low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, cp);  // a lone surrogate becomes U+FFFD there
    }
    return out;
}

}  // namespace text
