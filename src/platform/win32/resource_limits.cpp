#include <cstdint>
#include <limits>

#include "platform/platform.hpp"

namespace platform {

// Sockets and files are kernel handles here, with no per-process limit to raise.
Error raiseOpenFileLimit() { return {}; }

std::uint64_t openFileLimit() { return std::numeric_limits<std::uint64_t>::max(); }

}  // namespace platform
