#pragma once
// ASCII-only helpers for protocol texts (header names, tokens, hex escapes):
// no locale, and bytes of 0x80 and above are never changed or matched.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = toLowerAscii(c);
    return out;
}

// Equal after folding ASCII letters to one case.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    return true;
}

// A token character of HTTP (RFC 9110): a visible ASCII character other than
// the delimiters "(),/:;<=>?@[\]{}.
// Looked up in a table made at compile time: every header name of every
// request passes through it.
namespace ascii_detail {
struct TokenTable {
    bool token[256] = {};
    constexpr TokenTable() {
        for (int u = 0x21; u < 0x7F; ++u) token[u] = true;
        for (const char c : std::string_view("\"(),/:;<=>?@[\\]{}")) token[static_cast<unsigned char>(c)] = false;
    }
};
inline constexpr TokenTable tokenTable;
}  // namespace ascii_detail

constexpr bool isTokenChar(char c) { return ascii_detail::tokenTable.token[static_cast<unsigned char>(c)]; }

// Space, tab, CR and LF: the blanks of HTTP field values and of JSON.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

inline constexpr char lowerHexDigits[] = "0123456789abcdef";
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// Appends the low `digits` hex digits of value, most significant first.
inline void appendHex(std::string& out, unsigned long long value, int digits, const char* hexDigits = lowerHexDigits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
}

// value in decimal, a minus sign first when negative, its digits padded with
// leading zeros to at least width.
inline void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
    const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (value < 0) out += '-';
    if (length < width) out.append(width - length, '0');
    out.append(digits, length);
}

// ASCII digits only (no sign, no blanks), as a number that fits in 64 bits;
// nothing for anything else.
constexpr std::optional<std::int64_t> parseDecimalDigits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The value of a hex digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace text
