#pragma once
// errno values as error texts and as the kinds the file server tells apart.
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::posix {

// The system's message for an errno value, safe to call from any thread.
std::string reason(int err);
// "op path: reason"
Error fileError(std::string_view op, std::string_view path, int err);
FileErrorKind kindOf(int err);

}  // namespace platform::posix
