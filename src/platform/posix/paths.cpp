/*
 * Answers path questions for POSIX: where temporary files go, where the running program lies, and
 * how slash-separated paths are joined and split.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"
#include "text/path.hpp"

namespace platform {

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
}

// readlink adds no terminator and cuts silently, so a 300-byte path first fills all 256 bytes,
// then fits after doubling to 512.
Result<std::string> executablePath() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {{}, Error("readlink /proc/self/exe: " + posix::reason(errno))};
        // A result that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return {std::move(buffer), {}};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string joinPath(std::string_view a, std::string_view b) { return text::joinSlashPath(a, b); }

std::string directoryOf(std::string_view path) { return text::slashDirectoryOf(path); }

// Feeding each result back in walks the path one element at a time: "/usr/lib" gives 1, 4, 8. Once
// the end is reached, it returns previousEnd unchanged.
std::size_t leadingPartEnd(std::string_view path, std::size_t previousEnd) {
    if (previousEnd == 0 && !path.empty() && path[0] == '/') return 1;
    std::size_t end = previousEnd;
    while (end < path.size() && path[end] == '/') ++end;
    while (end < path.size() && path[end] != '/') ++end;
    return end;
}

}  // namespace platform
