// The two quoted forms: JSON-style for the replies, and the backslash form of
// the command-line messages. Both must say exactly what the text held.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text_checks.hpp"
#include "ipc/json.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace {

// The text with each byte outside a valid sequence as U+FFFD.
std::string repaired(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const text::DecodedChar c = text::decodeUtf8(s);
        if (c.valid) {
            out.append(s.substr(0, c.length));
        } else {
            text::appendUtf8(out, text::replacementChar);
        }
        s.remove_prefix(c.length);
    }
    return out;
}

bool isPlainAscii(std::string_view s) {
    for (const char c : s) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

std::optional<std::uint32_t> hexNumber(std::string_view& s, std::size_t digits) {
    if (s.size() < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;  // the form writes lower-case hex
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    s.remove_prefix(digits);
    return v;
}

// Reads the command-line form back: \" \\ \a \b \f \n \r \t \v, \xHH as one
// byte, \uHHHH and \UHHHHHHHH as a character in UTF-8.
std::optional<std::string> unquoteCli(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    while (!q.empty()) {
        const char c = q[0];
        q.remove_prefix(1);
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (q.empty()) return std::nullopt;
        const char e = q[0];
        q.remove_prefix(1);
        static constexpr std::string_view shortNames = "\"\\abfnrtv";
        static constexpr std::string_view shortValues = "\"\\\a\b\f\n\r\t\v";
        if (const auto k = shortNames.find(e); k != std::string_view::npos) {
            out += shortValues[k];
            continue;
        }
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0) return std::nullopt;
        const auto v = hexNumber(q, digits);
        if (!v) return std::nullopt;
        if (e == 'x') {
            out += static_cast<char>(*v);
        } else {
            if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
            text::appendUtf8(out, *v);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The reply form is a JSON string of the text, invalid bytes repaired.
    const std::string reply = text::quoteForReply(input);
    const std::string replyContext = "quoteForReply of " + fuzz::shown(input) + " gave " + fuzz::shown(reply);
    CHECK(reply.size() >= 2 && reply.front() == '"' && reply.back() == '"' && fuzz::validUtf8(reply), replyContext);
    for (const char c : reply) CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, replyContext);
    std::string decoded;
    const ipc::FieldBinding field{"v", &decoded};
    const text::Error err = ipc::decodeJson("{\"v\":" + reply + "}", std::span(&field, 1));
    CHECK(!err, replyContext + ", which is no JSON string: " + err.message());
    CHECK(decoded == repaired(input), replyContext + ", which reads back as " + fuzz::shown(decoded));
    if (isPlainAscii(input)) CHECK(reply == "\"" + std::string(input) + "\"", replyContext);

    // The command-line form keeps every byte, valid UTF-8 or not.
    const std::string cli = text::quoteForMessage(input);
    const std::string cliContext = "quoteForMessage of " + fuzz::shown(input) + " gave " + fuzz::shown(cli);
    CHECK(fuzz::validUtf8(cli), cliContext);
    for (const char c : cli) CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, cliContext);
    const auto back = unquoteCli(cli);
    CHECK(back == std::string(input), cliContext + (back ? ", which reads back as " + fuzz::shown(*back)
                                                         : std::string(", which does not read back")));
    if (isPlainAscii(input)) CHECK(cli == "\"" + std::string(input) + "\"", cliContext);
    return 0;
}
