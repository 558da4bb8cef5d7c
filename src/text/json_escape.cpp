/*
 * Appends JSON escapes to the caller's string, the short form first and the numeric one as the
 * fallback.
 */
#include "text/json_escape.hpp"

#include "text/ascii.hpp"

namespace text {

bool appendRequiredJsonEscape(std::string& out, char32_t c) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\b': out += "\\b"; return true;
        case '\t': out += "\\t"; return true;
        case '\n': out += "\\n"; return true;
        case '\f': out += "\\f"; return true;
        case '\r': out += "\\r"; return true;
        default: break;
    }
    if (c >= 0x20) return false;
    appendJsonUnicodeEscape(out, c);
    return true;
}

void appendJsonUnicodeEscape(std::string& out, char32_t c) {
    if (c >= 0x10000) {
        const char32_t v = c - 0x10000;
        appendJsonUnicodeEscape(out, 0xD800 + (v >> 10));
        appendJsonUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
        return;
    }
    out += "\\u";
    appendHex(out, c, 4);
}

}  // namespace text
