#pragma once
// URL path and query handling shared by the server, the router and the handlers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Lexical cleaning for routing: "" -> "/", adds a leading "/", resolves "."
// and "..", collapses "//", keeps a trailing "/" (the root stays "/").
std::string cleanRoutePath(std::string_view path);
// Escapes a decoded path for use in a URL (bytes above 127 as %XX).
std::string escapePath(std::string_view path);
// Decodes %XX in a path ("+" stays "+"); nothing on a bad escape.
std::optional<std::string> unescapePath(std::string_view raw);
// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);

// Query parsing: split at "&", drop pairs holding ";" or a bad %-escape,
// split at the first "=", decode "+" and %XX. Pairs in query order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parseQuery(std::string_view rawQuery);
// First value of the name, or empty.
std::string_view queryValue(const QueryPairs& pairs, std::string_view name);

}  // namespace http
