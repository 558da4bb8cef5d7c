/*
 * Gives tests a view of system state that the ordinary interface does not show: which file a path
 * names, how many handles are open, and whether read-only files refuse writers. holdOpen also lets
 * a test play another program that keeps a file open with chosen share modes.
 */
#include "platform/test_seam.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/errors.hpp"
#include "platform/win32/unique_handle.hpp"
#include "platform/win32/wide.hpp"

namespace platform::testing {

text::Result<std::uint64_t> fileIdentity(const std::string& path) {
    const std::wstring wide = win32::widenPath(path);
    const win32::UniqueFileHandle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return {0, win32::fileError("open", path, GetLastError())};
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(file.get(), &data)) return {0, win32::fileError("stat", path, GetLastError())};
    // High half 1 and low half 2 give 4294967298. An index is unique only within its volume, so
    // compare identities of files on the same volume.
    return {(static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow, {}};
}

std::size_t openHandleCount() {
    DWORD count = 0;
    // A failed query is reported as 0, not as an error.
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return 0;
    return count;
}

bool permissionBitsBind() {
    // Windows itself always refuses, but Wine run by root opens a read-only
    // file for writing as root would. Asked once, of the system directly.
    static const bool bind = [] {
        wchar_t dir[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
        // Whenever the probe cannot be set up, the answer is true, as on Windows itself.
        if (length == 0 || length > MAX_PATH) return true;
        // The process id keeps test processes running side by side off each other's probe.
        const std::wstring probe =
            std::wstring(dir, length) + L"permission-probe-" + std::to_wstring(GetCurrentProcessId());
        win32::UniqueFileHandle created(
            CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr));
        if (!created) return true;
        created.reset();  // no sharing: the reopen below needs it closed
        win32::UniqueFileHandle reopened(
            CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        const bool refused = !reopened;
        reopened.reset();  // the removal below needs it closed
        // DeleteFileW refuses a read-only file, so the attribute has to go first.
        SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(probe.c_str());
        return refused;
    }();
    return bind;
}

bool shareModesApply() { return true; }

namespace {

// Has no operations of its own: the handle and its share modes stay in force until the object is
// destroyed.
class Win32HeldFile final : public HeldFile {
public:
    explicit Win32HeldFile(win32::UniqueFileHandle file) : file_(std::move(file)) {}

private:
    win32::UniqueFileHandle file_;
};

}  // namespace

// The file must already exist. A flag left false makes the system refuse that kind of access to
// later openers: with remove false, deleting or renaming the file fails until the returned object
// is gone.
text::Result<std::unique_ptr<HeldFile>> holdOpen(const std::string& path, Sharing sharing) {
    const std::wstring wide = win32::widenPath(path);
    const DWORD share = (sharing.read ? FILE_SHARE_READ : 0) | (sharing.write ? FILE_SHARE_WRITE : 0) |
                        (sharing.remove ? FILE_SHARE_DELETE : 0);
    win32::UniqueFileHandle file(
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return {nullptr, win32::fileError("open", path, GetLastError())};
    return {std::make_unique<Win32HeldFile>(std::move(file)), {}};
}

}  // namespace platform::testing
