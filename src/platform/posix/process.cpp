#include <unistd.h>

#include <csignal>

#include "platform/platform.hpp"

namespace platform {

void initProcess() {
    // A reader that went away must cost a line or a reply, never the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::int64_t processId() { return ::getpid(); }

}  // namespace platform
