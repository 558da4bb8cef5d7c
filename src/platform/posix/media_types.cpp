#include "platform/platform.hpp"

namespace platform {

// Nothing is read from the system here: the built-in table alone keeps
// replies the same on every machine.
std::vector<std::pair<std::string, std::string>> registeredMediaTypes() { return {}; }

}  // namespace platform
