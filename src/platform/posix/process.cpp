#include <sched.h>
#include <unistd.h>

#include <csignal>

#include "platform/platform.hpp"

namespace platform {

void initProcess() {
    // A reader that went away must cost a line or a reply, never the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::int64_t processId() { return ::getpid(); }

unsigned usableProcessorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace platform
