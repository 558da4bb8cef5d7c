#pragma once
// UTF-8 texts to and from the UTF-16 that the wide Windows functions take.
#include <string>
#include <string_view>

namespace platform::win32 {

// Each byte that is not valid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// Ends at the first NUL; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);
// A UTF-8 path for the wide file functions. A long absolute one comes in its
// extended-length form, so it works whether or not the system allows long
// paths; error texts and logs keep the path as it was given.
std::wstring widenPath(std::string_view utf8);

}  // namespace platform::win32
