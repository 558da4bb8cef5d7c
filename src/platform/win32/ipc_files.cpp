#include <windows.h>


#include "platform/bounded_read.hpp"
#include "platform/platform.hpp"
#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

// The plugin may read and write our files while we hold them, but it may
// not delete or rename them under us.
constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

Error writeWholeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
    const std::wstring wide = win32::widenPath(path);
    // Only the owner-write bit means something here.
    const DWORD attributes = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, shareReadWrite, nullptr, OPEN_ALWAYS, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) return win32::fileError("open", path, GetLastError());
    // OPEN_ALWAYS reports an existing file through the last error of a successful open.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Emptied in place rather than replaced, so it keeps identity, attributes and security.
        FILE_END_OF_FILE_INFO endOfFile{};
        if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &endOfFile, sizeof endOfFile)) {
            const DWORD code = GetLastError();
            CloseHandle(file);
            return win32::fileError("truncate", path, code);
        }
    }
    Error result;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr)) {
            result = win32::fileError("write", path, GetLastError());
            break;
        }
        if (written == 0) {
            result = win32::fileError("write", path, ERROR_WRITE_FAULT);
            break;
        }
        data += written;
        left -= written;
    }
    if (!CloseHandle(file) && !result) result = win32::fileError("close", path, GetLastError());
    return result;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    const std::wstring wide = win32::widenPath(path);
    // Backup semantics let a directory open, so that it fails at the read
    // like it does elsewhere.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, shareReadWrite, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {{}, win32::fileError("open", path, GetLastError())};
    // A pipe or a character device could keep a read waiting for good.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return {{}, Error("open " + path + ": not a regular file")};
    }
    LARGE_INTEGER reported{};
    const std::size_t size =
        GetFileSizeEx(file, &reported) && reported.QuadPart > 0 ? static_cast<std::size_t>(reported.QuadPart) : 0;
    Result<std::string> content =
        readBounded(path, size, maxBytes, [&](char* data, std::size_t room) -> Result<std::size_t> {
            // One call reads at most 1 GiB; more calls fill the room, so
            // that a short count still means the end of the file.
            std::size_t total = 0;
            while (total < room) {
                const std::size_t want = room - total;
                DWORD got = 0;
                if (!ReadFile(file, data + total, want > 0x40000000 ? 0x40000000 : static_cast<DWORD>(want), &got,
                              nullptr))
                    return {0, win32::fileError("read", path, GetLastError())};
                if (got == 0) break;
                total += got;
            }
            return {total, {}};
        });
    CloseHandle(file);
    return content;
}

Error replacingRename(const std::string& oldPath, const std::string& newPath) {
    const std::wstring wideOld = win32::widenPath(oldPath);
    const std::wstring wideNew = win32::widenPath(newPath);
    if (!MoveFileExW(wideOld.c_str(), wideNew.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        return win32::fileError("rename", oldPath + " " + newPath, code);
    }
    return {};
}

Error removePath(const std::string& path) {
    const std::wstring wide = win32::widenPath(path);
    if (DeleteFileW(wide.c_str())) return {};
    const DWORD deleteError = GetLastError();
    if (RemoveDirectoryW(wide.c_str())) return {};
    const DWORD removeDirectoryError = GetLastError();
    if (deleteError == removeDirectoryError) return win32::fileError("remove", path, deleteError);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win32::fileError("remove", path, deleteError);
    // For a directory its own refusal ("not empty") is the useful reason.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return win32::fileError("remove", path, removeDirectoryError);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        if (DeleteFileW(wide.c_str())) return {};
        return win32::fileError("remove", path, GetLastError());
    }
    return win32::fileError("remove", path, deleteError);
}

bool pathExists(const std::string& path) { return !statPath(path).error.error; }

}  // namespace platform
