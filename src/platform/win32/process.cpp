#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/stderr_sink.hpp"

namespace platform {

void initProcess() { win32::decideStderrKind(); }

std::int64_t processId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

unsigned usableProcessorCount() {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
    unsigned count = 0;
    for (; processMask != 0; processMask &= processMask - 1) ++count;
    return count > 0 ? count : 1;
}

}  // namespace platform
