#include <winsock2.h>

#include "platform/platform.hpp"
#include "platform/win32/errors.hpp"

namespace platform {

Error prepareListeningSocket(std::uintptr_t nativeSocket) {
    // SO_REUSEADDR here would let another process bind the same port and
    // take connections meant for us; exclusive use forbids exactly that.
    const BOOL one = TRUE;
    if (setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&one), sizeof one) == SOCKET_ERROR) {
        return Error("setsockopt SO_EXCLUSIVEADDRUSE: " + win32::reason(static_cast<DWORD>(WSAGetLastError())));
    }
    return {};
}

}  // namespace platform
