/*
 * Builds compact JSON by appending to a single string. Both encodeJson overloads write the braces,
 * commas and colons themselves, quote keys through appendJsonString, and let std::visit choose the
 * appendValue overload for the type a variant holds. appendJsonString consumes its text one
 * character at a time, replacing those that need an escape.
 */
#include "ipc/json_writer.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ipc {
namespace {


void appendValue(std::string& out, std::int64_t v) { out += std::to_string(v); }
void appendValue(std::string& out, const std::string& v) { appendJsonString(out, v); }
// A bool matches this overload exactly, so it is written as a word and not as 0 or 1.
void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        const auto b = static_cast<unsigned char>(s[0]);
        if (b < 0x80) {
            s.remove_prefix(1);
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (b < 0x20) {
                        out += "\\u00";
                        text::appendHex(out, b, 2);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            continue;
        }
        const text::DecodedChar d = text::decodeUtf8(s);
        if (!d.valid) {
            out += "\\ufffd";
        } else if (d.codePoint == 0x2028) {
            out += "\\u2028";
        } else if (d.codePoint == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(0, d.length));
        }
        // Valid and invalid input both advance by the decoded length, so the loop relies on that
        // length never being zero.
        s.remove_prefix(d.length);
    }
    out += '"';
}

std::string encodeJson(std::span<const FieldBinding> fields) {
    std::string out = "{";
    for (const FieldBinding& f : fields) {
        // A length of 1 means only the brace is there, so the first member gets no comma.
        if (out.size() > 1) out += ',';
        appendJsonString(out, f.key);
        out += ':';
        // Reads through the binding's pointer, which must be non-null and point at a living
        // record.
        std::visit([&](auto* target) { appendValue(out, *target); }, f.target);
    }
    out += '}';
    return out;
}

std::string encodeJson(const std::map<std::string, extraValue>& values) {
    std::string out = "{";
    for (const auto& [key, value] : values) {
        if (out.size() > 1) out += ',';
        appendJsonString(out, key);
        out += ':';
        std::visit([&](const auto& v) { appendValue(out, v); }, value);
    }
    out += '}';
    return out;
}

}  // namespace ipc
