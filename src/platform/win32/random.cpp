/*
 * Fills a buffer from the system's preferred random generator, in pieces of at most 1 GiB because
 * the count is a 32-bit ULONG. The first failing piece ends the work with its status in hex.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdio>

#include "platform/platform.hpp"

namespace platform {

Error secureRandom(unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        const NTSTATUS status = BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Warning and error statuses have the top bit set, which makes them negative.
        if (status < 0) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
            return Error(std::string("BCryptGenRandom: status ") + text);
        }
        data += chunk;
        size -= chunk;
    }
    return {};
}

}  // namespace platform
