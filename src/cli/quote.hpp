#pragma once
// The quoted form of a value in the command-line error messages.
#include <string>
#include <string_view>

namespace cli {

// Double quote, the value, double quote. " and \ get a backslash; \a \b \f
// \n \r \t \v their short escapes; other control characters and bytes that
// are not valid UTF-8 become \xHH; other non-printable characters \uHHHH or
// \UHHHHHHHH; printable characters stay as they are.
std::string quoteValue(std::string_view value);

}  // namespace cli
