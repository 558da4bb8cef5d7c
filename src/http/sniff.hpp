#pragma once
// Content sniffing for a resource of unknown type (WHATWG MIME Sniffing).
#include <string>
#include <string_view>

namespace http {

inline constexpr std::size_t sniffLength = 512;

// Looks at no more than the first 512 bytes; "application/octet-stream" when
// nothing matches and the data holds binary bytes.
std::string sniffContentType(std::string_view data);

}  // namespace http
