/*
 * Wraps process-wide system facilities: arguments, signals, processor count, random bytes, clock
 * and open-file limit. initProcess and raiseOpenFileLimit change settings of the whole process.
 * openFileLimit reads the soft limit anew at each call, so it sees a raise made before it.
 */
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/platform.hpp"
#include "platform/posix/errors.hpp"

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void initProcess() {
    // A reader that went away must cost a line or a reply, never the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::int64_t processId() { return ::getpid(); }

// Counts the processors this thread may be scheduled on, not those installed; a failed query or an
// empty set yields 1, so the result is never zero.
unsigned usableProcessorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

Error secureRandom(unsigned char* data, std::size_t size) {
    // getrandom may deliver fewer bytes than asked, so each pass fills only the remainder.
    while (size > 0) {
        const ssize_t n = ::getrandom(data, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("getrandom: " + posix::reason(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::string localDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

Error raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error("getrlimit RLIMIT_NOFILE: " + posix::reason(errno));
    if (limit.rlim_cur == limit.rlim_max) return {};
    // An unprivileged process may raise its soft limit as far as the hard one.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Error("setrlimit RLIMIT_NOFILE: " + posix::reason(errno));
    return {};
}

std::uint64_t openFileLimit() {
    rlimit limit{};
    // The largest value stands for both "unlimited" and a failed query.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
