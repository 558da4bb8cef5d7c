/*
 * Writes text to standard error in a loop, holding one lock throughout so that threads' lines do
 * not mix.
 */
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/platform.hpp"

namespace platform {

namespace {
std::mutex stderrLock;
}

void writeStderr(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(stderrLock);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the line is lost; nobody is told
        // After 30 of 100 bytes, the next write starts at byte 30 with 70 left.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
