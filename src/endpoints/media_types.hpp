#pragma once
// Content types by file extension: a built-in table that the operating
// system's registrations override.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace endpoints {

// Keys are lower-case extensions with their dot (".js").
using MediaTypeTable = std::map<std::string, std::string, std::less<>>;

// type "/" subtype, then any "; name=value" parameters (token or quoted
// value), with blanks around the separators.
bool isValidMediaType(std::string_view value);

// The value a registration stores for an extension, or empty when the
// registration is ignored: invalid media types, keys that are not an
// extension, ".js" as plain text. Text types without a charset get utf-8.
std::string acceptRegisteredType(std::string_view extension, std::string_view value);

// The built-in table with the registrations applied over it, in order.
MediaTypeTable buildMediaTypeTable(const std::vector<std::pair<std::string, std::string>>& registrations);

// The extension of a file name: from its last "." on, empty when none.
std::string_view extensionOf(std::string_view fileName);

// Lookup ignoring the case of ASCII letters; empty when unknown.
std::string_view lookupMediaType(const MediaTypeTable& table, std::string_view extension);

// The process-wide lookup; the registrations are read once, on first use.
std::string_view mediaTypeByExtension(std::string_view extension);

}  // namespace endpoints
