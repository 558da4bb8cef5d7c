#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "platform/platform.hpp"
#include "platform/win32/unique_handle.hpp"
#include "text/utf8.hpp"

namespace platform {

// argv of a Windows program is in the ANSI code page; the UTF-16 command line
// keeps every character of a path.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    const win32::UniqueLocalAlloc<LPWSTR*> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto* units = reinterpret_cast<const char16_t*>(wide.get()[i]);
        args.push_back(text::utf16ToUtf8(units));
    }
    return args;
}

// Nothing to set up: a write to standard error looks at it afresh.
void initProcess() {}

std::int64_t processId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

unsigned usableProcessorCount() {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
    unsigned count = 0;
    for (; processMask != 0; processMask &= processMask - 1) ++count;
    return count > 0 ? count : 1;
}

Error secureRandom(unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        const NTSTATUS status = BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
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

std::string localDateTime() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u/%02u/%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond);
    return buffer;
}

// Sockets and files are kernel handles here, with no per-process limit to raise.
Error raiseOpenFileLimit() { return {}; }

std::uint64_t openFileLimit() { return std::numeric_limits<std::uint64_t>::max(); }

}  // namespace platform
