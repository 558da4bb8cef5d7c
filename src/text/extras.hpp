#pragma once
// The extra parameters of an action: name -> integer or text, in byte order.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace text {

using ExtraValue = std::variant<std::int64_t, std::string>;
using actionExtras = std::map<std::string, ExtraValue>;

}  // namespace text
