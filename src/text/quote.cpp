/*
 * Builds both quoted forms by taking one decoded character at a time off the front of the text and
 * choosing its spelling. The reply form copies plain ASCII in runs and leaves escapes to the JSON
 * helpers. The message form has its own escapes and shows an invalid byte by its value, where the
 * reply form shows U+FFFD.
 */
#include "text/quote.hpp"

#include "text/ascii.hpp"
#include "text/json_escape.hpp"
#include "text/utf8.hpp"

namespace text {

std::string quoteForReply(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendQuotedForReply(out, s);
    return out;
}

void appendQuotedForReply(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        // A run of printable ASCII other than the quote and the backslash
        // goes in whole.
        std::size_t run = 0;
        while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
        // Bytes of 0x80 and above fail the range test whether char is signed or not, so a run ends
        // before a multi-byte character and never inside one.
        if (run > 0) {
            out.append(s.substr(0, run));
            s.remove_prefix(run);
            continue;
        }
        // An invalid byte decodes as U+FFFD, which is printable (So), so it is
        // written as the UTF-8 of U+FFFD rather than escaped.
        const DecodedChar d = decodeUtf8(s);
        s.remove_prefix(d.length);
        const char32_t c = d.codePoint;
        // Has to come before the isPrintable test: the quote and the backslash are printable too,
        // and would go in bare.
        if (appendRequiredJsonEscape(out, c)) continue;
        if (isPrintable(c)) {
            appendUtf8(out, c);
        } else {
            appendJsonUnicodeEscape(out, c);  // U+007F and other non-printable characters
        }
    }
    out += '"';
}

std::string quoteForMessage(std::string_view value) {
    std::string out = "\"";
    while (!value.empty()) {
        const DecodedChar c = decodeUtf8(value);
        const std::string_view bytes = value.substr(0, c.length);
        value.remove_prefix(c.length);
        // Tests the flag, not the code point: a U+FFFD really present in the value is valid and
        // must not be shown as a broken byte.
        if (!c.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        switch (c.codePoint) {
            // continue goes on with the while loop, past the printable test below.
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
        if (isPrintable(c.codePoint)) {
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

}  // namespace text
