/*
 * Builds log text by appending to a string the caller owns. appendFormatted walks the format once,
 * copies the literal runs and hands each placeholder's argument to appendArg, which picks the
 * rendering from the variant's alternative, not from the placeholder's letter. Text, error
 * messages and the names and strings inside extras all pass through appendEscaped, while the
 * literal parts of the format go out as they stand.
 */
#include "log/format.hpp"

#include <charconv>

#include "text/ascii.hpp"

namespace logging {
namespace {

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
    // Twenty characters hold the longest value, a 64-bit minimum with its sign or an unsigned
    // maximum, so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendExtras(std::string& out, const text::actionExtras& extras) {
    out += "map[";
    bool first = true;
    for (const auto& [name, value] : extras) {
        if (!first) out += ' ';
        first = false;
        appendEscaped(out, name);
        out += ':';
        if (const auto* number = std::get_if<std::int64_t>(&value))
            appendDecimal(out, *number);
        else
            appendEscaped(out, std::get<std::string>(value));
    }
    out += ']';
}

void appendArg(std::string& out, const detail::Arg& arg) {
    struct Visitor {
        std::string& out;
        void operator()(std::string_view text) const { appendEscaped(out, text); }
        void operator()(std::int64_t number) const { appendDecimal(out, number); }
        void operator()(std::uint64_t number) const { appendDecimal(out, number); }
        void operator()(bool flag) const { out += flag ? "true" : "false"; }
        void operator()(const text::Error* error) const { appendEscaped(out, error->message()); }
        void operator()(const text::actionExtras* extras) const { appendExtras(out, *extras); }
    };
    std::visit(Visitor{out}, arg);
}

}  // namespace

void appendEscaped(std::string& out, std::string_view bytes) {
    // Reads past the end give 0, which no test below accepts, so a sequence cut off by the end of
    // bytes is copied through unescaped.
    const auto byteAt = [bytes](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
    const auto appendUnicodeEscape = [&out](unsigned codePoint) {
        out += "\\u";
        text::appendHex(out, codePoint, 4);
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto b = static_cast<unsigned char>(c);
        // The C1 controls (C2 80 to C2 9F) and the line and paragraph
        // separators (E2 80 A8, E2 80 A9) end a line for some readers too.
        if (b == 0xC2 && byteAt(i + 1) >= 0x80 && byteAt(i + 1) <= 0x9F) {
            appendUnicodeEscape(byteAt(i + 1));
            i += 1;
        } else if (b == 0xE2 && byteAt(i + 1) == 0x80 && (byteAt(i + 2) == 0xA8 || byteAt(i + 2) == 0xA9)) {
            // The last byte supplies the low bits of the code point: A8 gives 0x2000 + 0xA8 - 0x80
            // = 0x2028.
            appendUnicodeEscape(0x2000 + byteAt(i + 2) - 0x80);
            i += 2;
        } else if (b >= 0x20 && b != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            text::appendHex(out, b, 2);
        }
    }
}

namespace detail {

// The consteval check has already matched every placeholder with an argument
// of its kind; this pass only substitutes.
void appendFormatted(std::string& out, std::string_view format, std::span<const Arg> args) {
    std::size_t next = 0;
    std::size_t literalStart = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign that ends the format is no placeholder and goes out with the last literal
        // run.
        if (format[i] != '%' || i + 1 == format.size()) continue;
        out.append(format, literalStart, i - literalStart);
        ++i;
        if (format[i] == '%')
            out += '%';
        else if (next < args.size())
            appendArg(out, args[next++]);
        literalStart = i + 1;
    }
    out.append(format, literalStart, std::string_view::npos);
}

}  // namespace detail
}  // namespace logging
