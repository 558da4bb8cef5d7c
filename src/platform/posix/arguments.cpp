/*
 * Copies the argc entries of argv into strings, bytes unchanged.
 */
#include "platform/platform.hpp"

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace platform
