#pragma once

namespace platform::win32 {

// Looks once at what standard error is; later calls change nothing.
void decideStderrKind();

}  // namespace platform::win32
