/*
 * Fills a buffer with random bytes from the kernel, looping because getrandom may deliver fewer
 * than asked or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

Error secureRandom(unsigned char* data, std::size_t size) {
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

}  // namespace platform
