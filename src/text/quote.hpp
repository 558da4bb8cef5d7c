#pragma once
// The quoted-text form of the status reply: a JSON string literal that keeps
// printable characters as they are and escapes everything else.
#include <string>
#include <string_view>

namespace text {

// Letters, marks, numbers, punctuation and symbols of any script, and the
// ASCII space. Defined in the generated printable_table.cpp.
bool isPrintable(char32_t c);

// Double quote, each character of s (escaped where it is not printable),
// double quote.
std::string quoteForReply(std::string_view s);

}  // namespace text
