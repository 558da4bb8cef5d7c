#include <sys/socket.h>

#include <cerrno>

#include "platform/platform.hpp"
#include "platform/posix/errors.hpp"

namespace platform {

Error prepareListeningSocket(std::uintptr_t nativeSocket) {
    // Lets a restarted helper bind its port while old connections linger in TIME_WAIT.
    const int one = 1;
    if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return Error("setsockopt SO_REUSEADDR: " + posix::reason(errno));
    }
    return {};
}

}  // namespace platform
