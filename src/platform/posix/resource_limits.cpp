/*
 * Raises the soft limit on open descriptors to the hard one, which needs no privilege, and reports
 * the soft limit in force.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

Error raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error("getrlimit RLIMIT_NOFILE: " + posix::reason(errno));
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Error("setrlimit RLIMIT_NOFILE: " + posix::reason(errno));
    return {};
}

// Returns the largest value both for "unlimited" and when the query fails, so callers cannot tell
// these apart.
std::uint64_t openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
