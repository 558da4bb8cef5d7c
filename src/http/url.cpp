#include "http/url.hpp"

#include "text/ascii.hpp"
#include "text/path.hpp"

namespace http {
namespace {

// Decodes %XX (either case), and "+" to a space when asked; nothing when a
// "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view raw, bool plusIsSpace) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return std::nullopt;
            const int high = text::hexValue(raw[i + 1]);
            const int low = text::hexValue(raw[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Kept as they are in a path: the unreserved characters, "/" and the
// reserved characters that carry no meaning inside a path:
// ":" "@" "$" "&" "+" "," ";" "=". Everything else is escaped, including
// "!" "'" "(" ")" "*": the escaped form is valid in every part of a URL.
bool keptInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '/': case ':': case '@': case '$': case '&': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string cleanRoutePath(std::string_view path) {
    std::string cleaned = text::cleanRootedSlashPath(path);
    if (!path.empty() && path.back() == '/' && cleaned != "/") cleaned += '/';
    return cleaned;
}

std::string escapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInPath(c)) {
            out += ch;
        } else {
            out += '%';
            text::appendHex(out, c, 2, text::upperHexDigits);
        }
    }
    return out;
}

std::optional<std::string> unescapePath(std::string_view raw) {
    return percentDecode(raw, false);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

QueryPairs parseQuery(std::string_view rawQuery) {
    QueryPairs pairs;
    std::size_t start = 0;
    while (start <= rawQuery.size()) {
        std::size_t end = rawQuery.find('&', start);
        if (end == std::string_view::npos) end = rawQuery.size();
        const std::string_view pair = rawQuery.substr(start, end - start);
        start = end + 1;
        // ";" is no separator here, and a pair holding one is not trusted.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        const std::string_view rawName = pair.substr(0, eq);
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto name = percentDecode(rawName, true);
        auto value = percentDecode(rawValue, true);
        if (!name || !value) continue;
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
}

std::string_view queryValue(const QueryPairs& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs) {
        if (n == name) return v;
    }
    return {};
}

}  // namespace http
