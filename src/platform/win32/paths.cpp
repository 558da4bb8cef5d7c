/*
 * Answers where temporary files go and where the running program lives, and takes path text apart
 * or joins it. Both system queries retry with a larger buffer until the whole answer fits, then
 * turn UTF-16 into UTF-8. leadingPartEnd looks at characters alone, with rootLength deciding how
 * much of the front cannot be split.
 */
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"
#include "text/path.hpp"
#include "text/utf8.hpp"

namespace platform {

namespace {

using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W gives services a directory of their own; older systems lack it.
GetTempPathFunction tempPathFunction() {
    // Looked up on the first call and kept for the life of the process.
    static const GetTempPathFunction function = [] {
        const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        const FARPROC found = kernel32 != nullptr ? GetProcAddress(kernel32, "GetTempPath2W") : nullptr;
        if (found == nullptr) return &GetTempPathW;
        return reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void (*)()>(found));
    }();
    return function;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\" (or "C:" for a drive-relative path), "\\host\share\", "\", or 0.
std::size_t rootLength(std::string_view path) {
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) {
        return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
    }
    // A third separator means there is no host, so such a path falls through to a root of length
    // 1.
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        std::size_t end = 2;
        while (end < path.size() && !isSeparator(path[end])) ++end;  // host
        while (end < path.size() && isSeparator(path[end])) ++end;
        while (end < path.size() && !isSeparator(path[end])) ++end;  // share
        // One separator after the share belongs to the root: "\\host\share\dir" gives 13 and
        // "\\host\share" gives 12.
        return end < path.size() ? end + 1 : end;
    }
    return !path.empty() && isSeparator(path[0]) ? 1 : 0;
}

}  // namespace

std::string tempDir() {
    const GetTempPathFunction getTempPath = tempPathFunction();
    std::wstring buffer(260, L'\0');
    for (;;) {
        // A failure reports 0 and leaves the path empty, which is what we use.
        const DWORD length = getTempPath(static_cast<DWORD>(buffer.size()), buffer.data());
        // On success the count leaves out the NUL; when the buffer is too small it is the size
        // needed with the NUL, hence larger than the buffer.
        if (length <= buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length);  // too small: length is the size it needs
    }
    const std::u16string trimmed = text::trimTempDir(std::u16string(buffer.begin(), buffer.end()));
    return text::utf16ToUtf8(trimmed);
}

Result<std::string> executablePath() {
    std::wstring buffer(260, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {{}, Error("GetModuleFileNameW: " + win32::reason(GetLastError()))};
        // A result that fills the buffer was cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            return {win32::narrow(buffer), {}};
        }
        // The call does not say how much room it needs, so the size doubles: 260, 520, 1040.
        buffer.resize(buffer.size() * 2);
    }
}

std::string joinPath(std::string_view a, std::string_view b) { return text::joinWindowsPath(a, b); }

std::string directoryOf(std::string_view path) { return text::windowsDirectoryOf(path); }

// Feed each result back as previousEnd to walk the prefixes: "C:\a\b" gives 3, 4, then 6. At the
// end of the path the result stops growing, which is the caller's sign to finish.
std::size_t leadingPartEnd(std::string_view path, std::size_t previousEnd) {
    if (previousEnd == 0) {
        if (const std::size_t root = rootLength(path); root > 0) return root;
    }
    std::size_t end = previousEnd;
    while (end < path.size() && isSeparator(path[end])) ++end;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    return end;
}

}  // namespace platform
