#include "ipc/json_reader.hpp"

#include <charconv>
#include <cstddef>
#include <string>

#include "ipc/json_syntax.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace ipc {
namespace {

using text::isBlank;

// Upper case of the lower case, for every character whose result is ASCII.
char32_t foldChar(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
    switch (c) {
        case 0x0130:  // capital I with dot above -> i -> I
        case 0x0131:  // dotless i -> I
            return 'I';
        case 0x017F: return 'S';  // long s
        case 0x212A: return 'K';  // Kelvin sign
        default: return c;
    }
}

bool foldedEqual(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        const text::DecodedChar ca = text::decodeUtf8(a);
        const text::DecodedChar cb = text::decodeUtf8(b);
        if (foldChar(ca.codePoint) != foldChar(cb.codePoint)) return false;
        a.remove_prefix(ca.length);
        b.remove_prefix(cb.length);
    }
    return a.empty() && b.empty();
}

const char* kindName(char first) {
    switch (first) {
        case '{': return "an object";
        case '[': return "an array";
        case '"': return "a string";
        case 't':
        case 'f': return "a boolean";
        case 'n': return "null";
        default: return "a number";
    }
}

// Walks input that checkJsonSyntax has accepted, so it never meets a
// grammar error and need not look for one.
class Decoder {
public:
    Decoder(std::string_view s, std::span<const FieldBinding> fields) : s_(s), fields_(fields) {}

    text::Error run() {
        skipSpace();
        if (s_[pos_] == 'n') return {};
        if (s_[pos_] != '{') {
            return text::Error(std::string("decode json: cannot store ") + kindName(s_[pos_]) +
                               " in a record: the top-level value must be an object or null");
        }
        ++pos_;
        skipSpace();
        while (s_[pos_] != '}') {
            const std::string key = string();
            skipSpace();
            ++pos_;  // ':'
            skipSpace();
            if (const FieldBinding* field = match(key)) {
                store(*field);
            } else {
                skipValue();
            }
            skipSpace();
            if (s_[pos_] == ',') {
                ++pos_;
                skipSpace();
            }
        }
        return firstError_;
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    }

    const FieldBinding* match(const std::string& key) const {
        for (const FieldBinding& f : fields_) {
            if (f.key == key) return &f;
        }
        for (const FieldBinding& f : fields_) {
            if (foldedEqual(key, f.key)) return &f;
        }
        return nullptr;
    }

    void store(const FieldBinding& field) {
        const char first = s_[pos_];
        if (first == 'n') {  // null leaves the field as it was
            pos_ += 4;
            return;
        }
        const std::size_t start = pos_;
        bool stored = false;
        if (auto i = std::get_if<std::int64_t*>(&field.target)) {
            stored = first == '-' || (first >= '0' && first <= '9') ? integer(**i) : false;
        } else if (auto str = std::get_if<std::string*>(&field.target)) {
            if (first == '"') {
                **str = string();
                stored = true;
            }
        } else if (auto b = std::get_if<bool*>(&field.target)) {
            if (first == 't' || first == 'f') {
                **b = first == 't';
                pos_ += **b ? 4 : 5;
                stored = true;
            }
        }
        if (stored) return;
        pos_ = start;
        skipValue();
        if (!firstError_) {
            const char* want = std::holds_alternative<std::int64_t*>(field.target) ? "a 64-bit integer"
                               : std::holds_alternative<std::string*>(field.target) ? "a string"
                                                                                    : "a boolean";
            std::string got = kindName(first);
            if (got == "a number") got = "the number " + std::string(s_.substr(start, pos_ - start));
            firstError_ = text::Error("decode json: cannot store " + got + " in field " + std::string(field.key) +
                                      ": it takes " + want);
        }
    }

    // Takes the number only when it is written as a plain integer that fits.
    bool integer(std::int64_t& out) {
        std::size_t end = pos_;
        while (end < s_.size() && std::string_view("-+.0123456789eE").find(s_[end]) != std::string_view::npos) ++end;
        const std::string_view token = s_.substr(pos_, end - pos_);
        if (token.find_first_of(".eE") != std::string_view::npos) return false;
        std::int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec != std::errc() || ptr != token.data() + token.size()) return false;
        out = v;
        pos_ = end;
        return true;
    }

    // Unescapes the string at pos_ into valid UTF-8.
    std::string string() {
        std::string out;
        ++pos_;  // opening quote
        while (s_[pos_] != '"') {
            const char c = s_[pos_];
            if (c != '\\') {
                const text::DecodedChar d = text::decodeUtf8(s_.substr(pos_));
                if (d.valid) {
                    out.append(s_.substr(pos_, d.length));
                } else {
                    text::appendUtf8(out, text::replacementChar);
                }
                pos_ += d.length;
                continue;
            }
            const char e = s_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': text::appendUtf8(out, unicodeEscape()); break;
                default: out += e; break;  // " \ /
            }
        }
        ++pos_;  // closing quote
        return out;
    }

    // The character of a \u escape whose four digits start at pos_; a high
    // surrogate takes the low one of an immediately following escape.
    char32_t unicodeEscape() {
        const char32_t unit = hex4(pos_);
        pos_ += 4;
        if (unit < 0xD800 || unit > 0xDFFF) return unit;
        // The syntax check guarantees four hex digits after every \u.
        if (unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const char32_t low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        return text::replacementChar;  // a lone surrogate
    }

    char32_t hex4(std::size_t at) const {
        char32_t v = 0;
        for (std::size_t i = at; i < at + 4; ++i) v = (v << 4) | static_cast<unsigned>(text::hexValue(s_[i]));
        return v;
    }

    void skipString() {
        ++pos_;
        while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
        ++pos_;
    }

    void skipValue() {
        const char first = s_[pos_];
        if (first == '"') {
            skipString();
        } else if (first == '{' || first == '[') {
            std::size_t depth = 0;
            do {
                const char c = s_[pos_];
                if (c == '"') {
                    skipString();
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                ++pos_;
            } while (depth > 0);
        } else {
            while (pos_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[pos_]) == std::string_view::npos) ++pos_;
        }
    }

    std::string_view s_;
    std::span<const FieldBinding> fields_;
    std::size_t pos_ = 0;
    text::Error firstError_;
};

}  // namespace

text::Error decodeJson(std::string_view bytes, std::span<const FieldBinding> fields) {
    if (text::Error syntax = checkJsonSyntax(bytes)) return syntax;
    return Decoder(bytes, fields).run();
}

}  // namespace ipc
