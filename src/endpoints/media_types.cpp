/*
 * Content types come from a map filled once per process: built-in pairs go in first, then
 * registrations that pass a syntax check replace or add entries. Checking runs a cursor over the
 * value and collects its parameter names, which later decide whether a text type still needs a
 * charset. Lookups lower-case the extension to match the stored keys and return views into the
 * map, so the map must outlive them.
 */
#include "endpoints/media_types.hpp"

#include <mutex>
#include <set>

#include "platform/platform.hpp"
#include "text/ascii.hpp"

namespace endpoints {

namespace {

const std::pair<const char*, const char*> builtinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

using text::isBlank;


// A media type token (RFC 2045) also admits the braces an HTTP token refuses.
bool isMediaTokenChar(char c) { return text::isTokenChar(c) || c == '{' || c == '}'; }


// A small cursor over a media type text.
struct Scanner {
    std::string_view s;
    std::size_t pos = 0;

    bool atEnd() const { return pos >= s.size(); }
    void skipBlanks() {
        while (!atEnd() && isBlank(s[pos])) ++pos;
    }
    bool take(char c) {
        if (atEnd() || s[pos] != c) return false;
        ++pos;
        return true;
    }
    // May return an empty view without moving the cursor; callers treat that as a syntax error.
    std::string_view token() {
        const std::size_t start = pos;
        while (!atEnd() && isMediaTokenChar(s[pos])) ++pos;
        return s.substr(start, pos - start);
    }
    bool quotedString() {
        if (!take('"')) return false;
        while (!atEnd()) {
            const char c = s[pos++];
            if (c == '"') return true;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string: "a\"b" closes at its third quote.
            if (c == '\\') {
                if (atEnd()) return false;
                ++pos;
            }
        }
        return false;
    }
};

// Parses the value; on success fills the lower-case parameter names.
bool parseMediaType(std::string_view value, std::set<std::string>& params) {
    Scanner sc{value};
    sc.skipBlanks();
    // The operands run left to right and each one moves the cursor: for "image/png" they consume
    // "image", "/" and "png" in turn.
    if (sc.token().empty() || !sc.take('/') || sc.token().empty()) return false;
    for (;;) {
        sc.skipBlanks();
        if (sc.atEnd()) return true;
        if (!sc.take(';')) return false;
        sc.skipBlanks();
        if (sc.atEnd()) return true;  // a trailing ";" is harmless
        const std::string_view name = sc.token();
        if (name.empty()) return false;
        sc.skipBlanks();
        if (!sc.take('=')) return false;
        sc.skipBlanks();
        if (!sc.atEnd() && value[sc.pos] == '"') {
            if (!sc.quotedString()) return false;
        } else if (sc.token().empty()) {
            return false;
        }
        // Names are compared in lower case, so "a=1; A=2" is refused.
        if (!params.insert(text::toLowerAscii(name)).second) return false;  // repeated parameter
    }
}

}  // namespace

bool isValidMediaType(std::string_view value) {
    std::set<std::string> params;
    return parseMediaType(value, params);
}

std::string acceptRegisteredType(std::string_view extension, std::string_view value) {
    if (extension.size() < 2 || extension[0] != '.') return {};
    std::set<std::string> params;
    if (!parseMediaType(value, params)) return {};
    // Some systems register scripts as plain text; browsers then refuse to run them.
    if (text::toLowerAscii(extension) == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) return {};
    std::string type(value);
    // Parameter names were lower-cased while parsing, so "Charset=..." counts too. "text/plain;
    // format=flowed" gains "; charset=utf-8" at its end.
    if (type.starts_with("text/") && !params.contains("charset")) type += "; charset=utf-8";
    return type;
}

MediaTypeTable buildMediaTypeTable(const std::vector<std::pair<std::string, std::string>>& registrations) {
    MediaTypeTable table;
    for (const auto& [ext, type] : builtinTypes) table[ext] = type;
    for (const auto& [ext, value] : registrations) {
        // An ignored registration leaves the earlier entry alone: ".js" registered as "text/plain"
        // keeps the built-in JavaScript type. Among accepted ones for the same extension, the last
        // wins.
        std::string type = acceptRegisteredType(ext, value);
        if (!type.empty()) table[text::toLowerAscii(ext)] = std::move(type);
    }
    return table;
}

std::string_view extensionOf(std::string_view fileName) {
    // Cutting the directories off first keeps their dots out: "a.b/readme" has no extension, while
    // "a.b/x.tar.gz" gives ".gz".
    const auto slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const auto dot = fileName.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : fileName.substr(dot);
}

std::string_view lookupMediaType(const MediaTypeTable& table, std::string_view extension) {
    if (extension.empty()) return {};
    const auto it = table.find(text::toLowerAscii(extension));
    return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view mediaTypeByExtension(std::string_view extension) {
    static std::once_flag once;
    static MediaTypeTable table;
    // Concurrent first callers wait here until the table is complete. Nothing changes it
    // afterwards, so lookups need no lock and the returned views stay valid.
    std::call_once(once, [] { table = buildMediaTypeTable(platform::registeredMediaTypes()); });
    return lookupMediaType(table, extension);
}

}  // namespace endpoints
