#pragma once
#include <string>
#include <string_view>

namespace text {

// Standard base64 (RFC 4648, section 4) with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace text
