#pragma once
// The JSON grammar check that runs over the whole input before anything is
// stored. JSON whitespace is space, tab, carriage return and line feed only.
#include <string_view>

#include "text/error.hpp"

namespace ipc {

// No error when the input is exactly one JSON value with optional whitespace
// around it. Bytes inside strings are not checked for UTF-8 validity.
text::Error checkJsonSyntax(std::string_view s);

}  // namespace ipc
