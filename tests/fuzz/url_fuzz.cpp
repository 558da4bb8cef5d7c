// URL paths and queries as they arrive in a request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/url.hpp"
#include "text/path.hpp"

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tells, independently of the decoder, whether some '%' lacks two hex digits after it.
// checkEscapes expects unescapePath to fail on exactly these inputs.
bool hasBadEscape(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // The second digit sits at i + 2, so the size test must come first: for "%4", i is 0 and 2
        // >= 2 ends the scan before anything past the end is read.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return true;
        // Together with the loop's ++i this resumes after the escape: "%2541" is one escape
        // followed by the plain characters 41.
        i += 2;
    }
    return false;
}

// Every byte as %XX: what any query encoder may send.
std::string escapeAll(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // Goes through unsigned char because a negative char would index before the table; byte
        // 0xE9 gives 14 and 9, hence "%E9".
        const auto c = static_cast<unsigned char>(ch);
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

// Undoes htmlEscape for the five entities below and fails if one of the five characters was left
// raw. Text is decoded in a single pass: "&amp;lt;" gives "&lt;", not "<".
std::string unescapeHtml(std::string_view s) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    std::string out;
    while (!s.empty()) {
        bool matched = false;
        for (const auto& [entity, c] : entities) {
            if (s.starts_with(entity)) {
                out += c;
                s.remove_prefix(entity.size());
                matched = true;
                break;
            }
        }
        if (matched) continue;
        // An '&' that begins none of the listed entities also ends up here, so an unknown or
        // cut-off entity fails as well.
        CHECK(s[0] != '&' && s[0] != '<' && s[0] != '>' && s[0] != '"' && s[0] != '\'',
              "htmlEscape left a raw markup character at " + fuzz::shown(s));
        out += s[0];
        s.remove_prefix(1);
    }
    return out;
}

void checkRoutePath(std::string_view input) {
    const std::string out = http::cleanRoutePath(input);
    const std::string context = "cleanRoutePath of " + fuzz::shown(input) + " gave " + fuzz::shown(out);
    CHECK(out.starts_with('/'), context);
    // Cleaning must be idempotent: a clean path given back comes out unchanged.
    CHECK(http::cleanRoutePath(out) == out, context);
    CHECK(out.find("//") == std::string::npos, context);
    // The added "/" lets one search also catch a dot segment at the very end: "/a/.." is searched
    // as "/a/../".
    for (const std::string_view dots : {"/./", "/../"}) CHECK((out + "/").find(dots) == std::string::npos, context);
    // The root is exempt because it ends in "/" however the input ended. == binds tighter than ||,
    // so for other paths the two endings are compared with each other.
    CHECK(out == "/" || out.ends_with('/') == input.ends_with('/'), context);

    // A URL path cleans as the same path with a leading "/" does, and the
    // router's form differs from it by the kept trailing "/" alone.
    const std::string slash = text::cleanRootedSlashPath(input);
    const std::string rooted = text::cleanSlashPath("/" + std::string(input));
    CHECK(slash == rooted, "cleanRootedSlashPath of " + fuzz::shown(input) + " gave " + fuzz::shown(slash) +
                               ", the rooted form " + fuzz::shown(rooted));
    CHECK(out == slash || out == slash + "/", context + ", the slash form " + fuzz::shown(slash));
}

// Uses the same bytes in two roles: first as escaped text to decode, which may fail, then as raw
// bytes to escape, which must succeed and decode back for every input.
void checkEscapes(std::string_view input) {
    const auto decoded = http::unescapePath(input);
    CHECK(decoded.has_value() == !hasBadEscape(input), "unescapePath of " + fuzz::shown(input));
    if (decoded) {
        // Without a '%' nothing may change, so a "+" must stay a plus in a path.
        CHECK(input.find('%') != std::string_view::npos || *decoded == input, "unescapePath of " + fuzz::shown(input));
        const std::string again = http::escapePath(*decoded);
        // Compares decoded values, not escaped texts, because one value has several spellings:
        // "%41" and "A" both decode to "A".
        CHECK(http::unescapePath(again) == decoded,
              "escapePath of " + fuzz::shown(*decoded) + " gave " + fuzz::shown(again) + ", which does not decode back");
    }
    const std::string escaped = http::escapePath(input);
    for (const char c : escaped) {
        // The two bounds exclude bytes from 0x80 up whether char is signed or not. A bare '?' or
        // '#' would end the path within a URL.
        CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#', "escapePath of " + fuzz::shown(input) + " gave " + fuzz::shown(escaped));
    }
    CHECK(http::unescapePath(escaped) == std::string(input), "escapePath of " + fuzz::shown(input) + " gave " +
                                                                 fuzz::shown(escaped) + ", which does not decode back");

    const std::string html = http::htmlEscape(input);
    CHECK(unescapeHtml(html) == input, "htmlEscape of " + fuzz::shown(input) + " gave " + fuzz::shown(html));
}

void checkQuery(std::string_view input) {
    const http::QueryPairs pairs = http::parseQuery(input);
    const std::string context = "parseQuery of " + fuzz::shown(input);
    // One more item than there are separators: "a&b&" has two, so at most three pairs. It is an
    // upper bound only, since the parser may drop items.
    std::size_t items = 1;
    for (const char c : input) items += c == '&';
    CHECK(pairs.size() <= items, context);

    // Input without escapes, "+" or ";": each non-empty item is a pair as it stands.
    if (input.find_first_of("%+;") == std::string_view::npos) {
        std::size_t k = 0, start = 0;
        // Uses <= so that empty input and an empty item after a last '&' are still visited. The
        // final item sets end to the size and start to one past it, which ends the loop.
        while (start <= input.size()) {
            std::size_t end = input.find('&', start);
            if (end == std::string_view::npos) end = input.size();
            const std::string_view item = input.substr(start, end - start);
            start = end + 1;
            if (item.empty()) continue;
            const std::size_t eq = item.find('=');
            // Splits at the first '=': "a=b=c" is a with "b=c". Without '=', eq is npos, so the
            // whole item is the name and the value is empty.
            CHECK(k < pairs.size() && pairs[k].first == item.substr(0, eq) &&
                      pairs[k].second == (eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1)),
                  context + ", item " + fuzz::shown(item));
            ++k;
        }
        // Catches surplus pairs, which the loop alone would not notice.
        CHECK(k == pairs.size(), context);
    }

    // Fully escaped pairs come back exactly, in order, empty names and values included.
    if (pairs.empty()) return;
    std::string encoded;
    for (const auto& [name, value] : pairs) {
        // Each pair adds at least "=", so encoded is empty only before the first one.
        if (!encoded.empty()) encoded += '&';
        // Escaping every byte keeps '&', '=', '+' and ';' inside a name or value from acting as
        // syntax. The '=' is written even for a pair that is empty on both sides, as an empty item
        // would be skipped.
        encoded += escapeAll(name) + "=" + escapeAll(value);
    }
    CHECK(http::parseQuery(encoded) == pairs, context + ": re-encoded as " + fuzz::shown(encoded) + " it reads differently");
}

}  // namespace

// Runs the three checks independently on the same bytes; none depends on what an earlier one
// produced. Returning 0 tells libFuzzer that the input was processed normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkRoutePath(input);
    checkEscapes(input);
    checkQuery(input);
    return 0;
}
