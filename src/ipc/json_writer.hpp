#pragma once
// Compact JSON for the files the helper writes: no whitespace, no trailing
// newline, UTF-8 without a byte-order mark. It cannot fail for the integer,
// string and boolean values it is given, so it returns the bytes alone.
#include <span>
#include <string>
#include <string_view>

#include "ipc/json_fields.hpp"
#include "text/extras.hpp"

namespace ipc {

// A JSON string literal: <, > and & escaped so the text is safe inside HTML,
// U+2028/U+2029 escaped for script contexts, each invalid byte as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// A record: its fields in declaration order.
std::string encodeJson(std::span<const FieldBinding> fields);

// A key/value map: keys in ascending byte order (the map's own order).
std::string encodeJson(const std::map<std::string, extraValue>& values);

}  // namespace ipc
