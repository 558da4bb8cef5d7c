#pragma once
// Which way file bodies leave on Windows, from the edition the system
// reports. No system header here: the decision is tested on every build.
#include "platform/file_send.hpp"

namespace platform::win32 {

// The values of OSVERSIONINFOEXW::wProductType.
enum class ProductType : unsigned char { unknown = 0, workstation = 1, domainController = 2, server = 3 };

// Client editions run at most two TransmitFile calls at once across the
// whole system; a third waits, sending nothing, until a slot frees, so one
// slow reader holds up every other file send. There file bodies are copied
// through overlapped writes. Servers have no such limit. An edition that
// cannot be told is treated as a client: copying works everywhere.
constexpr FileSendPath fileSendPathFor(ProductType type) {
    switch (type) {
        case ProductType::server: return {true, "transmitfile", "server-edition", true};
        case ProductType::domainController: return {true, "transmitfile", "domain-controller", true};
        case ProductType::workstation: return {false, "copy", "client-edition", true};
        case ProductType::unknown: break;
    }
    return {false, "copy", "edition-unknown", true};
}

}  // namespace platform::win32
