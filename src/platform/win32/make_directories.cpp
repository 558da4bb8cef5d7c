#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(win32::widenPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The path with its last element cut off, as written: "a\..\b" first makes
// "a\.." exist, which a lexical parent would skip. "C:\x" gives "C:\", since
// "C:" alone is the drive's current directory.
std::string rawParent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) --end;
    while (end > 0 && !isSeparator(path[end - 1])) --end;
    const std::size_t withSeparator = end;
    while (end > 1 && isSeparator(path[end - 1])) --end;
    if (end == 2 && path[1] == ':') return path.substr(0, withSeparator > 2 ? 3 : 2);
    return path.substr(0, end);
}

Error makeAll(const std::string& path) {
    if (isDirectory(path)) return {};
    const std::string parent = rawParent(path);
    if (!parent.empty() && parent != path) {
        if (Error error = makeAll(parent)) return error;
    }
    if (!CreateDirectoryW(win32::widenPath(path).c_str(), nullptr)) {
        const DWORD code = GetLastError();
        if (isDirectory(path)) return {};  // made meanwhile by someone else
        return win32::fileError("mkdir", path, code);
    }
    return {};
}

}  // namespace

Error makeDirectories(const std::string& path) { return makeAll(path); }

// The directory inherits the security of its parent, the user's own
// temporary directory.
Error makePrivateDirectory(const std::string& path) { return makeDirectories(path); }

}  // namespace platform
