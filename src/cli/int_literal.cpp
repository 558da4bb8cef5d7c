/*
 * Reads a literal by building an unsigned 64-bit magnitude digit by digit and applying the sign at
 * the end. Underscores are skipped on the way, and their placement is checked afterwards on the
 * text that still has its prefix.
 */
#include "cli/int_literal.hpp"

#include <limits>

#include "text/ascii.hpp"

namespace cli {
namespace {

constexpr bool isDigitOf(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && text::toLowerAscii(c) >= 'a' && text::toLowerAscii(c) <= 'f');
}

// "_" must sit between two digits, where a base prefix counts as a digit.
bool underscoresWellPlaced(std::string_view s) {
    // "0x_1F" passes because the prefix counts as a digit; "1__0" fails at the second underscore,
    // and "10_" at the final return.
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == '0' && (text::toLowerAscii(s[1]) == 'b' || text::toLowerAscii(s[1]) == 'o' || text::toLowerAscii(s[1]) == 'x')) i = 2;
    const bool hex = i == 2 && text::toLowerAscii(s[1]) == 'x';
    bool afterDigit = i == 2;
    bool afterUnderscore = false;
    for (; i < s.size(); ++i) {
        if (isDigitOf(s[i], hex)) {
            afterDigit = true;
            afterUnderscore = false;
        } else if (s[i] == '_') {
            if (!afterDigit) return false;
            afterDigit = false;
            afterUnderscore = true;
        } else {
            return false;
        }
    }
    return !afterUnderscore;
}

}  // namespace

IntLiteral parseIntLiteral(std::string_view literal) {
    std::string_view s = literal;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return {0, IntLiteralStatus::parseError};
    const std::string_view unsignedPart = s;

    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs at least one character after it. A bare "0x" is therefore read as octal,
        // where "x" is a parse error, while a plain "0" leaves no digits and yields 0.
        const char marker = s.size() >= 3 ? text::toLowerAscii(s[1]) : '\0';
        if (marker == 'x' || marker == 'o' || marker == 'b') {
            base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }

    constexpr auto maxMagnitude = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool sawUnderscore = false;
    for (const char c : s) {
        if (c == '_') {
            sawUnderscore = true;
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (text::toLowerAscii(c) >= 'a' && text::toLowerAscii(c) <= 'z')
            digit = static_cast<unsigned>(text::toLowerAscii(c) - 'a' + 10);
        else
            return {0, IntLiteralStatus::parseError};
        // Letters map to 10 through 35, so this one test refuses "8" in octal as well as "g" in
        // hexadecimal.
        if (digit >= base) return {0, IntLiteralStatus::parseError};
        // Too many digits is a range error even if a bad character follows.
        if (magnitude > (maxMagnitude - digit) / base) return {0, IntLiteralStatus::outOfRange};
        // Cannot wrap: the check above has shown that the result fits.
        magnitude = magnitude * base + digit;
    }
    if (sawUnderscore && !underscoresWellPlaced(unsignedPart)) return {0, IntLiteralStatus::parseError};

    constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // |INT64_MIN|
    // The negative side reaches one further: 2^63 is accepted with a minus sign and out of range
    // without one.
    if (negative ? magnitude > limit : magnitude >= limit) return {0, IntLiteralStatus::outOfRange};
    // Negating while unsigned avoids signed overflow; for 2^63 the result is INT64_MIN.
    const auto value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return {value, IntLiteralStatus::ok};
}

}  // namespace cli
