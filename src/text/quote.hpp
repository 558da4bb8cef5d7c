#pragma once
// The two quoted forms of a text: a JSON string literal for the status reply,
// and the form the command line's error messages show a value in. Both keep
// printable characters as they are and escape everything else.
#include <string>
#include <string_view>

namespace text {

// Letters, marks, numbers, punctuation and symbols of any script, and the
// ASCII space. Defined in the generated printable_table.cpp.
bool isPrintable(char32_t c);

// Double quote, each character of s (escaped where it is not printable),
// double quote.
std::string quoteForReply(std::string_view s);
// The same, appended to out.
void appendQuotedForReply(std::string& out, std::string_view s);

// Double quote, the value, double quote. " and \ get a backslash; \a \b \f
// \n \r \t \v their short escapes; other control characters and bytes that
// are not valid UTF-8 become \xHH; other non-printable characters \uHHHH or
// \UHHHHHHHH; printable characters stay as they are.
std::string quoteForMessage(std::string_view value);

}  // namespace text
