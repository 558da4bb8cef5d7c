#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The path with its last element cut off, as written: "a\..\b" first makes
// "a\.." exist, which a lexical parent would skip. "C:\x" gives "C:\", since
// "C:" alone is the drive's current directory.
std::wstring rawParent(const std::wstring& path) {
    std::size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) --end;
    while (end > 0 && !isSeparator(path[end - 1])) --end;
    const std::size_t withSeparator = end;
    while (end > 1 && isSeparator(path[end - 1])) --end;
    if (end == 2 && path[1] == L':') return path.substr(0, withSeparator > 2 ? 3 : 2);
    return path.substr(0, end);
}

Error makeAll(const std::wstring& wide, const std::string& path) {
    if (isDirectory(wide)) return {};
    const std::wstring parent = rawParent(wide);
    if (!parent.empty() && parent != wide) {
        if (Error error = makeAll(parent, win32::narrow(parent))) return error;
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        const DWORD code = GetLastError();
        if (isDirectory(wide)) return {};  // made meanwhile by someone else
        return win32::fileError("mkdir", path, code);
    }
    return {};
}

}  // namespace

Error makeDirectories(const std::string& path) { return makeAll(win32::widen(path), path); }

// The directory inherits the security of its parent, the user's own
// temporary directory.
Error makePrivateDirectory(const std::string& path) { return makeDirectories(path); }

}  // namespace platform
