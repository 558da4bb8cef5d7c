#pragma once
// Reads a JSON object into a record whose fields keep their prior values as
// defaults.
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
#include <span>
#include <string_view>

#include "ipc/json_fields.hpp"
#include "text/error.hpp"

namespace ipc {

// Returns the syntax error, or else the first wrong value met.
text::Error decodeJson(std::string_view bytes, std::span<const FieldBinding> fields);

}  // namespace ipc
