#pragma once
// Windows error codes as error texts and as the kinds the file server tells apart.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::win32 {

// The system's message for the code in the user's language, without the
// line end it carries; "Windows error N" when there is none.
std::string reason(DWORD code);
// "op path: reason"
Error fileError(std::string_view op, std::string_view path, DWORD code);
FileErrorKind kindOf(DWORD code);

}  // namespace platform::win32
