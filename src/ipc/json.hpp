#pragma once
// JSON for the IPC files. A record shows its fields to the reader and the
// writer as bindings: one per field, in declaration order, naming its key
// and where its value lives.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "text/error.hpp"
#include "text/extras.hpp"

namespace ipc {

struct FieldBinding {
    std::string_view key;
    std::variant<std::int64_t*, std::string*, bool*> target;
};

// ---- reading

// decodeJson reads a JSON object into a record whose fields keep their
// prior values as defaults.
//
// - The whole input is checked first; a syntax error (a byte-order mark,
//   empty input, trailing text, leading zeros, "+") stores nothing.
// - Top-level null stores nothing and succeeds; any other non-object fails.
// - A key matches a field exactly, else case-insensitively (each character
//   folded to the upper case of its lower case). Folding covers ASCII and the
//   four non-ASCII characters whose fold lands in ASCII (U+0130, U+0131,
//   U+017F, U+212A); other characters compare as they are. That is exact as
//   long as field keys are ASCII, which all of ours are.
// - Unknown keys are skipped; a repeated key is stored each time.
// - A null value leaves its field alone. A value of the wrong type (integer
//   fields take only plain integers that fit 64 bits) leaves its field alone,
//   fails the read, and decoding goes on with the next key.
// - Strings come out as valid UTF-8: lone surrogate escapes and invalid
//   bytes each become U+FFFD.
//
// Returns the syntax error, or else the first wrong value met.
text::Error decodeJson(std::string_view bytes, std::span<const FieldBinding> fields);

// No error when the input is exactly one JSON value with optional whitespace
// around it. JSON whitespace is space, tab, carriage return and line feed
// only. Bytes inside strings are not checked for UTF-8 validity.
text::Error checkJsonSyntax(std::string_view s);

// What a JSON value that begins with this byte is, for messages: "an object",
// "an array", "a string", "a boolean", "null" or "a number".
const char* jsonValueKind(char first);

// ---- writing: compact JSON (no whitespace, no trailing newline, UTF-8
// without a byte-order mark). It cannot fail for the integer, string and
// boolean values it is given, so it returns the bytes alone.

// A JSON string literal: <, > and & escaped so the text is safe inside HTML,
// U+2028/U+2029 escaped for script contexts, each invalid byte as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// A record: its fields in declaration order.
std::string encodeJson(std::span<const FieldBinding> fields);

// A key/value map: keys in ascending byte order (the map's own order).
std::string encodeJson(const text::actionExtras& values);

}  // namespace ipc
