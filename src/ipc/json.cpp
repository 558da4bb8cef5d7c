/*
 * Reads a JSON object into bound fields, and writes bound fields or action extras out as one.
 * decodeJson first runs SyntaxChecker over the whole input; Decoder then walks the same bytes with
 * few bounds checks of its own, so it must not be run on input the checker has not accepted. A
 * value of the wrong type does not stop the decoding: the first such error is kept and returned at
 * the end, after the other members have been stored. Both encodeJson overloads share
 * appendJsonString and the appendValue overloads.
 */
#include "ipc/json.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <boost/container/small_vector.hpp>
#include <vector>

#include "text/ascii.hpp"
#include "text/json_escape.hpp"
#include "text/utf8.hpp"

namespace ipc {

using text::isBlank;

// ---- reading

namespace {


// Upper case of the lower case, for every character whose result is ASCII.
char32_t foldChar(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
    switch (c) {
        case 0x0130:  // capital I with dot above -> i -> I
        case 0x0131:  // dotless i -> I
            return 'I';
        case 0x017F: return 'S';  // long s
        case 0x212A: return 'K';  // Kelvin sign
        // Other non-ASCII letters stay as they are, so e-acute in a key does not match its
        // capital.
        default: return c;
    }
}

bool foldedEqual(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        const text::DecodedChar ca = text::decodeUtf8(a);
        const text::DecodedChar cb = text::decodeUtf8(b);
        if (foldChar(ca.codePoint) != foldChar(cb.codePoint)) return false;
        // Each side advances by its own length, because characters that fold alike can differ in
        // size: the Kelvin sign takes three bytes, 'k' one.
        a.remove_prefix(ca.length);
        b.remove_prefix(cb.length);
    }
    // Both must run out together, or "id" would equal "idx".
    return a.empty() && b.empty();
}

// Walks input that checkJsonSyntax has accepted, so it never meets a
// grammar error and need not look for one.
class Decoder {
public:
    Decoder(std::string_view s, std::span<const FieldBinding> fields) : s_(s), fields_(fields) {}

    // Handles the top-level members only; whatever is nested inside an unmatched or mistyped value
    // is skipped with it. When a key occurs twice, both values are stored in turn, so the later
    // one stays unless it is null or of the wrong type.
    text::Error run() {
        skipSpace();
        // In accepted input only null starts with 'n'; every field keeps its value.
        if (s_[pos_] == 'n') return {};
        if (s_[pos_] != '{') {
            return text::Error(std::string("decode json: cannot store ") + jsonValueKind(s_[pos_]) +
                               " in a record: the top-level value must be an object or null");
        }
        ++pos_;
        skipSpace();
        // Outlives each turn of the loop because key may be a view of it; the next key with an
        // escape overwrites it.
        std::string keyBuffer;
        while (s_[pos_] != '}') {
            const std::string_view key = keyAt(keyBuffer);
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

    // The key at pos_: a view of the input where it holds no escape (the
    // usual case), else decoded into buffer.
    std::string_view keyAt(std::string& buffer) {
        std::size_t end = pos_ + 1;
        while (s_[end] != '"' && s_[end] != '\\') ++end;
        if (s_[end] == '"') {
            const std::string_view key = s_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            return key;
        }
        // pos_ is still at the opening quote, so string() decodes the key from its start.
        buffer = string();
        return buffer;
    }

    static bool isAscii(std::string_view s) {
        for (const char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }

    const FieldBinding* match(std::string_view key) const {
        // A pass for exact matches comes first, so that with bindings "ID" and "id" the key "id"
        // finds the second one, not the first that folds alike.
        for (const FieldBinding& f : fields_) {
            if (f.key == key) return &f;
        }
        // Among ASCII texts folding keeps the length, and only letters fold.
        const bool asciiKey = isAscii(key);
        for (const FieldBinding& f : fields_) {
            // The slower comparison is needed once either side leaves ASCII: a key spelled with a
            // long s still matches a field written with a plain 's'.
            if (asciiKey && isAscii(f.key) ? text::equalsIgnoreCase(key, f.key) : foldedEqual(key, f.key)) return &f;
        }
        return nullptr;
    }

    // Stores the value at pos_ if its kind suits the type the binding points to. In every case
    // pos_ ends just past the value, which run() relies on to find the next ',' or '}'.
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
                // The lengths of "true" and "false".
                pos_ += **b ? 4 : 5;
                stored = true;
            }
        }
        if (stored) return;
        // Nothing was stored, so the whole value is passed over from its first character, be it a
        // number or a nested object.
        pos_ = start;
        skipValue();
        // Only the first mismatch is reported. For 1.5 bound to an integer field "count" it reads:
        // cannot store the number 1.5 in field count: it takes a 64-bit integer.
        if (!firstError_) {
            const char* want = std::holds_alternative<std::int64_t*>(field.target) ? "a 64-bit integer"
                               : std::holds_alternative<std::string*>(field.target) ? "a string"
                                                                                    : "a boolean";
            std::string got = jsonValueKind(first);
            if (got == "a number") got = "the number " + std::string(s_.substr(start, pos_ - start));
            firstError_ = text::Error("decode json: cannot store " + got + " in field " + std::string(field.key) +
                                      ": it takes " + want);
        }
    }

    // Takes the number only when it is written as a plain integer that fits.
    bool integer(std::int64_t& out) {
        // The token takes in every character a number may hold, so 1e3 is refused as a whole
        // instead of being read as 1 with "e3" left over.
        std::size_t end = pos_;
        const auto inNumber = [](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        };
        while (end < s_.size() && inNumber(s_[end])) ++end;
        const std::string_view token = s_.substr(pos_, end - pos_);
        // Goes by the spelling, not the value: 1.0 and 1e3 are refused too.
        if (token.find_first_of(".eE") != std::string_view::npos) return false;
        std::int64_t v = 0;
        // from_chars reports 9223372036854775808 as out of range. out and pos_ are written only
        // after all the checks, so a refused number leaves the field's old value.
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
            // A run of ASCII goes in whole: each byte is its own character.
            std::size_t run = pos_;
            while (static_cast<unsigned char>(s_[run]) < 0x80 && s_[run] != '"' && s_[run] != '\\') ++run;
            if (run > pos_) {
                out.append(s_.substr(pos_, run - pos_));
                pos_ = run;
                continue;
            }
            if (c != '\\') {
                // Reached only for a byte of 0x80 or above. The syntax check lets malformed UTF-8
                // through, so it is replaced here.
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
            // Past the backslash and the character after it, which leaves pos_ on the first digit
            // when that character is 'u'.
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
                // The second escape's backslash, 'u' and four digits.
                pos_ += 6;
                return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        return text::replacementChar;  // a lone surrogate
    }

    // Takes the digits as already checked: hexValue is negative for anything else, which would
    // spoil the bits gathered so far.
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

    // Moves past one value of any kind without decoding it. A scalar ends at a comma, a closing
    // bracket, whitespace or the end of the input.
    void skipValue() {
        const char first = s_[pos_];
        if (first == '"') {
            skipString();
        } else if (first == '{' || first == '[') {
            // One counter serves both kinds of bracket, since the syntax check has shown that they
            // pair up. In {"a":[1,"]"]} it goes 1, 2, 1, 0; the bracket in the string is not
            // counted.
            std::size_t depth = 0;
            do {
                const char c = s_[pos_];
                if (c == '"') {
                    skipString();
                    // Goes on to the loop's condition, which holds here: the first character was a
                    // bracket, so depth is at least 1.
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

    // Views only: the input and the bindings must outlive the decoder.
    std::string_view s_;
    std::span<const FieldBinding> fields_;
    std::size_t pos_ = 0;
    text::Error firstError_;
};

}  // namespace

text::Error decodeJson(std::string_view bytes, std::span<const FieldBinding> fields) {
    // The whole input is checked before any field is written, so malformed JSON leaves every field
    // untouched. After a type error, by contrast, other fields may already hold new values.
    if (text::Error syntax = checkJsonSyntax(bytes)) return syntax;
    return Decoder(bytes, fields).run();
}

// ---- the syntax check

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return text::hexValue(c) >= 0; }

// Walks the input once. Nesting is kept on an explicit stack, so deep input
// cannot exhaust the call stack.
class SyntaxChecker {
public:
    explicit SyntaxChecker(std::string_view s) : s_(s) {}

    // A loop over what is expected next. {"a":[1]} goes value, key, value, value, then afterValue
    // three times: for ']', for '}' and for the end of the input.
    text::Error run() {
        enum class Next { value, key, afterValue };
        Next next = Next::value;
        skipSpace();
        while (true) {
            switch (next) {
                case Next::value:
                    if (!valueStart()) return error_;
                    // Both flags are false after a scalar or an empty container, which are
                    // complete values already.
                    next = pendingKey_ ? Next::key : pendingValue_ ? Next::value : Next::afterValue;
                    break;
                case Next::key:
                    if (!memberKey()) return error_;
                    next = Next::value;
                    break;
                case Next::afterValue: {
                    skipSpace();
                    if (open_.empty()) {
                        if (pos_ != s_.size()) return fail("after top-level value");
                        return {};
                    }
                    const bool inObject = open_.back() == '{';
                    if (pos_ < s_.size() && s_[pos_] == (inObject ? '}' : ']')) {
                        ++pos_;
                        // next stays afterValue, because the container just closed is itself a
                        // finished value of the one around it.
                        open_.pop_back();
                    } else if (pos_ < s_.size() && s_[pos_] == ',') {
                        ++pos_;
                        skipSpace();
                        // A comma commits to another member or element, so the trailing commas in
                        // [1,] and {"a":1,} are refused.
                        next = inObject ? Next::key : Next::value;
                    } else {
                        return fail(inObject ? "after object key:value pair" : "after array element");
                    }
                    break;
                }
            }
        }
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    }

    // Records the error at pos_, so callers must leave pos_ on the offending byte. An Error that
    // is set tests true, hence the callers' "return !fail(...)" for false. For [1,] the text is:
    // decode json: invalid character ']' looking for beginning of value at byte 3, counted from 0.
    text::Error fail(const char* where) {
        std::string msg = "decode json: ";
        if (pos_ >= s_.size()) {
            msg += "unexpected end of input";
        } else {
            const auto b = static_cast<unsigned char>(s_[pos_]);
            msg += "invalid character ";
            // Printable ASCII is quoted as it is; other bytes go in as hex, so that a control
            // character or half a UTF-8 sequence never lands in the message.
            if (b >= 0x20 && b < 0x7F) {
                msg += '\'';
                msg += static_cast<char>(b);
                msg += '\'';
            } else {
                msg += "0x";
                text::appendHex(msg, b, 2, text::upperHexDigits);
            }
        }
        msg += ' ';
        msg += where;
        msg += " at byte " + std::to_string(pos_);
        error_ = text::Error(std::move(msg));
        return error_;
    }

    // A scalar value, or the opening of a container: then pendingKey_ or
    // pendingValue_ says what comes first inside it.
    bool valueStart() {
        // Cleared first, since they may still be set from the container opened before this value.
        pendingKey_ = pendingValue_ = false;
        if (pos_ == s_.size()) return !fail("looking for beginning of value");
        switch (s_[pos_]) {
            case '{':
            case '[': {
                const char opener = s_[pos_];
                const char closer = opener == '{' ? '}' : ']';
                ++pos_;
                skipSpace();
                // An empty container is finished here and never reaches open_. Any other must
                // start with a key or a value, so no closer is accepted right after the opener
                // later on.
                if (pos_ < s_.size() && s_[pos_] == closer) {
                    ++pos_;
                    return true;
                }
                open_.push_back(opener);
                (opener == '{' ? pendingKey_ : pendingValue_) = true;
                return true;
            }
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Also takes characters that can start no value; number() refuses them with the
            // message for a missing value.
            default: return number();
        }
    }

    // A key, the colon, and the whitespace up to its value.
    bool memberKey() {
        // string() steps over the opening quote unseen, so the quote has to be tested here.
        if (pos_ == s_.size() || s_[pos_] != '"') return !fail("looking for beginning of object key string");
        if (!string()) return false;
        skipSpace();
        if (pos_ == s_.size() || s_[pos_] != ':') return !fail("after object key");
        ++pos_;
        skipSpace();
        return true;
    }

    // Does not look past the word: "nullx" passes here, and run() refuses the 'x' that follows.
    bool literal(std::string_view word) {
        for (char c : word) {
            if (pos_ == s_.size() || s_[pos_] != c) return !fail("in literal");
            ++pos_;
        }
        return true;
    }

    // Checks the string at pos_ without decoding it. Bytes of 0x80 and above pass unexamined.
    bool string() {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ == s_.size()) return !fail("in string literal");
            const auto b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                ++pos_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw newline is an
            // error.
            if (b < 0x20) return !fail("in string literal");
            if (b != '\\') {
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ == s_.size()) return !fail("in string escape code");
            const char e = s_[pos_];
            if (e == 'u') {
                ++pos_;
                // pos_ moves along with i, so on failure it is on the character that is no hex
                // digit.
                for (int i = 0; i < 4; ++i, ++pos_) {
                    if (pos_ == s_.size() || !isHex(s_[pos_])) return !fail("in \\u hexadecimal character escape");
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                ++pos_;
            } else {
                return !fail("in string escape code");
            }
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        const bool minus = s_[pos_] == '-';
        if (minus) ++pos_;
        if (pos_ == s_.size() || !isDigit(s_[pos_])) return !fail(minus ? "in numeric literal" : "looking for beginning of value");
        // A leading zero is the whole integer part. In 01 the '1' is left over, and run() refuses
        // it.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ == s_.size() || !isDigit(s_[pos_])) return !fail("after decimal point in numeric literal");
            while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ == s_.size() || !isDigit(s_[pos_])) return !fail("in exponent of numeric literal");
            while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    boost::container::small_vector<char, 16> open_;  // '{' or '[' for each container still open
    text::Error error_;
    bool pendingKey_ = false;
    bool pendingValue_ = false;
};

}  // namespace

text::Error checkJsonSyntax(std::string_view s) { return SyntaxChecker(s).run(); }

// ---- writing

namespace {

void appendValue(std::string& out, std::int64_t v) { out += std::to_string(v); }
void appendValue(std::string& out, const std::string& v) { appendJsonString(out, v); }
// Arguments must have exactly one of the three types: a string literal would convert to bool
// before std::string and come out as true.
void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace

// Writes s quoted and escaped. The result is valid UTF-8 whatever bytes s holds, and an empty s
// gives just the two quotes.
void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        const auto b = static_cast<unsigned char>(s[0]);
        if (b < 0x80) {
            s.remove_prefix(1);
            if (text::appendRequiredJsonEscape(out, b)) continue;
            // JSON does not require these escapes. With them, HTML around the output finds no tag
            // or entity in it, and a JSON reader still gets the same characters back.
            if (b == '<' || b == '>' || b == '&') {
                text::appendJsonUnicodeEscape(out, b);
            } else {
                out += static_cast<char>(b);
            }
            continue;
        }
        const text::DecodedChar d = text::decodeUtf8(s);
        if (!d.valid) {
            text::appendJsonUnicodeEscape(out, 0xFFFD);
        } else if (d.codePoint == 0x2028 || d.codePoint == 0x2029) {
            // The Unicode line and paragraph separators are legal raw in JSON, but older
            // JavaScript ends a line at them inside a string literal.
            text::appendJsonUnicodeEscape(out, d.codePoint);
        } else {
            out.append(s.substr(0, d.length));
        }
        s.remove_prefix(d.length);
    }
    out += '"';
}

// Writes the members in the order of the bindings, with no check for a repeated key. No bindings
// give "{}".
std::string encodeJson(std::span<const FieldBinding> fields) {
    std::string out = "{";
    for (const FieldBinding& f : fields) {
        // Only the opening brace is there before the first member, so the size is 1 and no comma
        // goes in.
        if (out.size() > 1) out += ',';
        appendJsonString(out, f.key);
        out += ':';
        // The targets are pointers and are read here, so none may be null.
        std::visit([&](auto* target) { appendValue(out, *target); }, f.target);
    }
    out += '}';
    return out;
}

std::string encodeJson(const text::actionExtras& values) {
    std::string out = "{";
    for (const auto& [key, value] : values) {
        if (out.size() > 1) out += ',';
        appendJsonString(out, key);
        out += ':';
        // Unlike a binding, an extra holds its value itself, so nothing is dereferenced.
        std::visit([&](const auto& v) { appendValue(out, v); }, value);
    }
    out += '}';
    return out;
}

// Judges by the first character alone, so it is meant for the start of a value that has passed the
// syntax check; anything unlisted counts as a number. Decoder::store compares the result with "a
// number", so that wording must change in both places.
const char* jsonValueKind(char first) {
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

}  // namespace ipc
