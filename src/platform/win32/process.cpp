#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/stderr_sink.hpp"

namespace platform {

void initProcess() { win32::decideStderrKind(); }

std::int64_t processId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace platform
