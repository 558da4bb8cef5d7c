/*
 * Checks a whole text against the JSON grammar in one pass and reports the first fault with its
 * byte offset, without building any values. A loop in run() moves between three steps: read a
 * value, read a member key, or look at what follows a finished value. The steps share one cursor,
 * pos_, which only moves forward, and each returns false once fail() has put the message in
 * error_. Two flags tell the loop what to read first inside a container just opened, and the stack
 * of open containers tells it which closer is legal.
 */
#include "ipc/json_syntax.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "text/ascii.hpp"

namespace ipc {
namespace {

using text::isBlank;
// A plain range test accepts negative char values and does not depend on the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks the input once. Nesting is kept on an explicit stack, so deep input
// cannot exhaust the call stack.
class SyntaxChecker {
public:
    explicit SyntaxChecker(std::string_view s) : s_(s) {}

    // For [1,2] the steps are value (pushes '['), value 1, afterValue at the comma, value 2,
    // afterValue at ']' (pops), then afterValue with an empty stack, which ends the run. Nothing
    // resets the cursor or the stack, so a checker serves for one run.
    text::Error run() {
        enum class Next { value, key, afterValue };
        Next next = Next::value;
        skipSpace();
        while (true) {
            switch (next) {
                case Next::value:
                    if (!valueStart()) return error_;
                    // Neither flag is set after a scalar, {} or [], because those are already
                    // complete values.
                    next = pendingKey_ ? Next::key : pendingValue_ ? Next::value : Next::afterValue;
                    break;
                case Next::key:
                    if (!memberKey()) return error_;
                    next = Next::value;
                    break;
                case Next::afterValue: {
                    skipSpace();
                    if (open_.empty()) {
                        // With no container open only whitespace may remain, so "1 2" fails at
                        // byte 2.
                        if (pos_ != s_.size()) return fail("after top-level value");
                        return {};
                    }
                    const bool inObject = open_.back() == '{';
                    if (pos_ < s_.size() && s_[pos_] == (inObject ? '}' : ']')) {
                        // The step stays at afterValue, because a closed container is itself a
                        // finished value in its parent: [[1]] passes here twice.
                        ++pos_;
                        open_.pop_back();
                    } else if (pos_ < s_.size() && s_[pos_] == ',') {
                        ++pos_;
                        skipSpace();
                        // A comma commits to another member, so a trailing comma fails in the next
                        // step: in [1,] the ']' starts no value, and in {"a":1,} the '}' is no
                        // quote.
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

    // Describes the byte under pos_, so a caller must leave the cursor on the offending byte. The
    // returned error tests as true, which lets the bool steps write !fail(...) to store the
    // message and return false at once. For "[1 2]" the text is: decode json: invalid character
    // '2' after array element at byte 3.
    text::Error fail(const char* where) {
        std::string msg = "decode json: ";
        if (pos_ >= s_.size()) {
            msg += "unexpected end of input";
        } else {
            const auto b = static_cast<unsigned char>(s_[pos_]);
            msg += "invalid character ";
            // Control bytes and bytes from 0x7F up are shown in hex, which keeps the message
            // printable ASCII.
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
        // Cleared on each call, or a scalar would inherit the flag of the container around it and
        // the loop would read a key or value where a comma or closer belongs.
        pendingKey_ = pendingValue_ = false;
        if (pos_ == s_.size()) return !fail("looking for beginning of value");
        switch (s_[pos_]) {
            case '{':
            case '[': {
                const char opener = s_[pos_];
                const char closer = opener == '{' ? '}' : ']';
                ++pos_;
                skipSpace();
                // An empty container is finished here and never reaches the stack. This is the one
                // place where a closer may directly follow its opener.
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
            // This also takes bytes that cannot begin any value; number() rejects them with the
            // same wording as missing input.
            default: return number();
        }
    }

    // A key, the colon, and the whitespace up to its value.
    bool memberKey() {
        // Expects whitespace to be skipped already, since string() must start on the opening
        // quote.
        if (pos_ == s_.size() || s_[pos_] != '"') return !fail("looking for beginning of object key string");
        if (!string()) return false;
        skipSpace();
        if (pos_ == s_.size() || s_[pos_] != ':') return !fail("after object key");
        ++pos_;
        skipSpace();
        return true;
    }

    // Stops on the first differing letter, so "nulx" fails at byte 3. Extra letters, as in
    // "truex", are left for the afterValue step to reject.
    bool literal(std::string_view word) {
        for (char c : word) {
            if (pos_ == s_.size() || s_[pos_] != c) return !fail("in literal");
            ++pos_;
        }
        return true;
    }

    // Must be called with pos_ on the opening quote, and leaves it just past the closing one.
    // Bytes of 0x80 and above pass unexamined.
    bool string() {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ == s_.size()) return !fail("in string literal");
            const auto b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                ++pos_;
                return true;
            }
            // Raw control characters are illegal in a JSON string; a line feed has to be written
            // as \n.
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
        // Indexing is fine here because valueStart() has already ruled out the end of input.
        const bool minus = s_[pos_] == '-';
        if (minus) ++pos_;
        if (pos_ == s_.size() || !isDigit(s_[pos_])) return !fail(minus ? "in numeric literal" : "looking for beginning of value");
        // A leading zero ends the integer part, so "01" stops before the 1 and the afterValue step
        // reports it at byte 1.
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

    // Only a view: the caller's bytes must outlive the check.
    std::string_view s_;
    std::size_t pos_ = 0;
    std::vector<char> open_;  // '{' or '[' for each container still open
    text::Error error_;
    // At most one of the two is true, and each describes only the latest valueStart() call.
    bool pendingKey_ = false;
    bool pendingValue_ = false;
};

}  // namespace

text::Error checkJsonSyntax(std::string_view s) { return SyntaxChecker(s).run(); }

}  // namespace ipc
