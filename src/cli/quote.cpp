/*
 * Builds the quoted form one decoded character at a time, trying the cases in order: invalid byte,
 * short escape, printable character, then a numeric escape of the smallest fitting width.
 */
#include "cli/quote.hpp"

#include "text/ascii.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace cli {
namespace {

void appendHex(std::string& out, char32_t value, int digits) {
    text::appendHex(out, value, digits);
}

}  // namespace

std::string quoteValue(std::string_view value) {
    std::string out = "\"";
    while (!value.empty()) {
        const text::DecodedChar c = text::decodeUtf8(value);
        const std::string_view bytes = value.substr(0, c.length);
        value.remove_prefix(c.length);
        if (!c.valid) {
            out += "\\x";
            // Without the cast, a byte such as 0xFF could be sign-extended where char is signed
            // and no longer fit two digits.
            appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        switch (c.codePoint) {
            // Each continue here resumes the while loop, skipping the generic escapes below the
            // switch.
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\a': out += "\\a"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\v': out += "\\v"; continue;
            default: break;
        }
        if (text::isPrintable(c.codePoint)) {
            out += bytes;
        } else if (c.codePoint < 0x20 || c.codePoint == 0x7F) {
            out += "\\x";
            appendHex(out, c.codePoint, 2);
        } else if (c.codePoint < 0x10000) {
            out += "\\u";
            appendHex(out, c.codePoint, 4);
        } else {
            out += "\\U";
            appendHex(out, c.codePoint, 8);
        }
    }
    out += '"';
    return out;
}

}  // namespace cli
