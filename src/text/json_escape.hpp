#pragma once
// The character escapes of a JSON string literal, shared by the IPC files'
// writer and the fixed reply bodies so both spell an escape the same way.
#include <string>

namespace text {

// The escape JSON requires for ", \ and the controls U+0000 to U+001F: the
// two-character form where JSON has one (\" \\ \b \t \n \f \r), else \u00xx.
// Appends nothing and returns false for any other character.
bool appendRequiredJsonEscape(std::string& out, char32_t c);

// \uxxxx (lower-case hex); a character above U+FFFF as its surrogate pair.
void appendJsonUnicodeEscape(std::string& out, char32_t c);

}  // namespace text
