/*
 * Lists the entry names of one directory as UTF-8, in the order the system's search hands them
 * out.
 */
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

Result<std::vector<std::string>> listDirectoryNames(const std::string& dir) {
    std::wstring pattern = win32::widen(dir);
    // "C:\logs" becomes "C:\logs\*", while "C:\" gains no second separator. An empty dir leaves
    // "*", which matches the current directory.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    // Basic info skips the short 8.3 names, which nobody here asks for.
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return {{}, win32::fileError("list", dir, GetLastError())};
    Result<std::vector<std::string>> result;
    for (;;) {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") result.value.push_back(win32::narrow(name));
        if (!FindNextFileW(search, &found)) {
            // Read before FindClose, which may change the last error.
            const DWORD code = GetLastError();
            // Any other code means the search broke off, so the names gathered so far are
            // discarded rather than passed off as a full list.
            if (code != ERROR_NO_MORE_FILES) result = {{}, win32::fileError("list", dir, code)};
            break;
        }
    }
    FindClose(search);
    return result;
}

}  // namespace platform
