// Paths, directories, the IPC file operations and files for serving.
#include <windows.h>

#include "platform/bounded_read.hpp"
#include "platform/platform.hpp"
#include "platform/win32/errors.hpp"
#include "platform/win32/unique_handle.hpp"
#include "platform/win32/wide.hpp"
#include "text/path.hpp"
#include "text/utf8.hpp"

namespace platform {

// ---- paths -------------------------------------------------------------

namespace {

using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W gives services a directory of their own; older systems lack it.
GetTempPathFunction tempPathFunction() {
    static const GetTempPathFunction function = [] {
        const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        const FARPROC found = kernel32 != nullptr ? GetProcAddress(kernel32, "GetTempPath2W") : nullptr;
        if (found == nullptr) return &GetTempPathW;
        return reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void (*)()>(found));
    }();
    return function;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string tempDir() {
    const GetTempPathFunction getTempPath = tempPathFunction();
    std::wstring buffer(260, L'\0');
    for (;;) {
        // A failure reports 0 and leaves the path empty, which is what we use.
        const DWORD length = getTempPath(static_cast<DWORD>(buffer.size()), buffer.data());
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
        buffer.resize(buffer.size() * 2);
    }
}

std::string joinPath(std::string_view a, std::string_view b) { return text::joinWindowsPath(a, b); }

std::string directoryOf(std::string_view path) { return text::windowsDirectoryOf(path); }

std::size_t leadingPartEnd(std::string_view path, std::size_t previousEnd) {
    if (previousEnd == 0) {
        if (const std::size_t root = text::windowsRootLength(path); root > 0) return root;
    }
    std::size_t end = previousEnd;
    while (end < path.size() && isSeparator(path[end])) ++end;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    return end;
}

// ---- directories -------------------------------------------------------

namespace {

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

// ---- IPC file operations -----------------------------------------------

namespace {

// The plugin may read and write our files while we hold them, but it may
// not delete or rename them under us.
constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

Error writeWholeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
    const std::wstring wide = win32::widenPath(path);
    // Only the owner-write bit means something here.
    const DWORD attributes = (permissions & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    win32::UniqueFileHandle file(
        CreateFileW(wide.c_str(), GENERIC_WRITE, shareReadWrite, nullptr, OPEN_ALWAYS, attributes, nullptr));
    if (!file) return win32::fileError("open", path, GetLastError());
    // OPEN_ALWAYS reports an existing file through the last error of a successful open.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Emptied in place rather than replaced, so it keeps identity, attributes and security.
        FILE_END_OF_FILE_INFO endOfFile{};
        if (!SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &endOfFile, sizeof endOfFile)) {
            return win32::fileError("truncate", path, GetLastError());
        }
    }
    Error result;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file.get(), data, chunk, &written, nullptr)) {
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
    if (!file.closeNow() && !result) result = win32::fileError("close", path, GetLastError());
    return result;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    const std::wstring wide = win32::widenPath(path);
    // Backup semantics let a directory open, so that it fails at the read
    // like it does elsewhere.
    const win32::UniqueFileHandle file(CreateFileW(wide.c_str(), GENERIC_READ, shareReadWrite, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return {{}, win32::fileError("open", path, GetLastError())};
    // A pipe or a character device could keep a read waiting for good.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return {{}, Error("open " + path + ": not a regular file")};
    LARGE_INTEGER reported{};
    const std::size_t size =
        GetFileSizeEx(file.get(), &reported) && reported.QuadPart > 0 ? static_cast<std::size_t>(reported.QuadPart) : 0;
    return readBounded(path, size, maxBytes, [&](char* data, std::size_t room) -> Result<std::size_t> {
        // One call reads at most 1 GiB; more calls fill the room, so
        // that a short count still means the end of the file.
        std::size_t total = 0;
        while (total < room) {
            const std::size_t want = room - total;
            DWORD got = 0;
            if (!ReadFile(file.get(), data + total, want > 0x40000000 ? 0x40000000 : static_cast<DWORD>(want), &got,
                          nullptr))
                return {0, win32::fileError("read", path, GetLastError())};
            if (got == 0) break;
            total += got;
        }
        return {total, {}};
    });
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

// ---- files for serving -------------------------------------------------

namespace {

// Calls onEntry(found) for each entry of dir but "." and ".."; ERROR_SUCCESS
// at the end, or the code of the failed call (ERROR_FILE_NOT_FOUND when not
// even those two are there, as on a drive root).
template <class OnEntry>
DWORD forEachEntry(const std::string& dir, OnEntry onEntry) {
    std::string pattern = dir;
    if (!pattern.empty() && !isSeparator(pattern.back())) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    // Basic info skips the short 8.3 names, which nobody here asks for.
    const win32::UniqueFindHandle search(FindFirstFileExW(win32::widenPath(pattern).c_str(), FindExInfoBasic, &found,
                                                          FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!search) return GetLastError();
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") onEntry(found);
    } while (FindNextFileW(search.get(), &found));
    const DWORD code = GetLastError();
    return code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
}

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t unixEpochTicks = 116444736000000000;

FileInfo infoOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FILETIME lastWrite) {
    FileInfo info;
    info.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(lastWrite.dwHighDateTime) << 32) | lastWrite.dwLowDateTime;
    if (ticks != 0) {
        const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks) - unixEpochTicks;
        std::int64_t seconds = sinceEpoch / 10000000;
        std::int64_t rest = sinceEpoch % 10000000;
        if (rest < 0) {  // before 1970: the nanoseconds stay positive
            rest += 10000000;
            --seconds;
        }
        info.hasModTime = true;
        info.modSeconds = seconds;
        info.modNanos = static_cast<std::int32_t>(rest * 100);
    }
    return info;
}

Result<FileInfo> infoOfHandle(HANDLE file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(file, &data)) return {{}, win32::fileError("stat", path, GetLastError())};
    return {infoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime), {}};
}

class Win32File final : public ReadableFile {
public:
    Win32File(win32::UniqueFileHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

    Result<FileInfo> info() override { return infoOfHandle(file_.get(), path_); }

    // The handle is synchronous: with an OVERLAPPED, ReadFile reads at its
    // offset and returns once done. Past the end it fails with
    // ERROR_HANDLE_EOF, which is the end of the file, not an error.
    Result<std::size_t> readAt(std::int64_t offset, char* data, std::size_t size) override {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD got = 0;
        if (!ReadFile(file_.get(), data, chunk, &got, &at)) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF) return {0, {}};
            return {0, win32::fileError("read", path_, code)};
        }
        return {got, {}};
    }

    Result<std::vector<Entry>> listDirectory() override {
        std::vector<Entry> entries;
        const DWORD code = forEachEntry(path_, [&](const WIN32_FIND_DATAW& found) {
            entries.push_back({win32::narrow(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        });
        if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) return {{}, win32::fileError("readdir", path_, code)};
        return {std::move(entries), {}};
    }

    std::uintptr_t nativeHandle() const override { return reinterpret_cast<std::uintptr_t>(file_.get()); }
    const std::string& path() const override { return path_; }

private:
    win32::UniqueFileHandle file_;
    std::string path_;
};

}  // namespace

OpenResult openForServing(const std::string& path) {
    const std::wstring wide = win32::widenPath(path);
    // Backup semantics: directories open too, for their listing.
    win32::UniqueFileHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD code = GetLastError();
        return {nullptr, {win32::fileError("open", path, code), win32::kindOf(code)}};
    }
    // Files and directories are disk objects; a pipe or a character device
    // could keep a read waiting for good.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return {nullptr, {Error("open " + path + ": not a regular file"), FileErrorKind::other}};
    }
    return {std::make_unique<Win32File>(std::move(file), path), {}};
}

StatResult statPath(const std::string& path) {
    const std::wstring wide = win32::widenPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = GetLastError();
        return {{}, {win32::fileError("stat", path, code), win32::kindOf(code)}};
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return {infoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime), {}};
    }
    // A link: the status is its target's. Asking for attributes only, with
    // full sharing, disturbs no other opener.
    const win32::UniqueFileHandle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD code = GetLastError();
        return {{}, {win32::fileError("stat", path, code), win32::kindOf(code)}};
    }
    Result<FileInfo> info = infoOfHandle(file.get(), path);
    if (info.error) return {{}, {std::move(info.error), FileErrorKind::other}};
    return {info.value, {}};
}

// ---- directory names ---------------------------------------------------

Result<std::vector<std::string>> listDirectoryNames(const std::string& dir) {
    std::vector<std::string> names;
    const DWORD code =
        forEachEntry(dir, [&](const WIN32_FIND_DATAW& found) { names.push_back(win32::narrow(found.cFileName)); });
    if (code != ERROR_SUCCESS) return {{}, win32::fileError("list", dir, code)};
    return {std::move(names), {}};
}

}  // namespace platform
