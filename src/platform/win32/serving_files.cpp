/*
 * Opens files and directories for reading and reports their size, kind and modification time.
 * openForServing hands its handle to a Win32File, which then answers info, read, seek and
 * listDirectory until its destructor closes it. statPath needs no such object: it asks by path and
 * opens a handle only for reparse points. Both routes to a FileInfo end in infoOf, so they convert
 * sizes and times alike.
 */
#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t unixEpochTicks = 116444736000000000;

FileInfo infoOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FILETIME lastWrite) {
    FileInfo info;
    info.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(lastWrite.dwHighDateTime) << 32) | lastWrite.dwLowDateTime;
    // Zero ticks mean that no write time is recorded; the time fields then keep their defaults and
    // hasModTime is not set.
    if (ticks != 0) {
        const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks) - unixEpochTicks;
        std::int64_t seconds = sinceEpoch / 10000000;
        std::int64_t rest = sinceEpoch % 10000000;
        // Division truncates toward zero, so one tick before the epoch gives 0 seconds and rest
        // -1. The correction makes that second -1 with 9999999 ticks, or 999999900 nanoseconds.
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

// Sole owner of the handle: copying is deleted because two owners would close it twice. The path
// is kept for error messages and for the directory search.
class Win32File final : public ReadableFile {
public:
    Win32File(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
    ~Win32File() override { CloseHandle(file_); }
    Win32File(const Win32File&) = delete;
    Win32File& operator=(const Win32File&) = delete;

    Result<FileInfo> info() override { return infoOfHandle(file_, path_); }

    // May return less than asked, since one call is capped at 1 GiB to fit a DWORD. A count of 0
    // without an error is the end of the file, so callers loop until then.
    Result<std::size_t> read(char* data, std::size_t size) override {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(file_, data, chunk, &got, nullptr)) return {0, win32::fileError("read", path_, GetLastError())};
        return {got, {}};
    }

    // Offsets count from the start of the file. Moving past the end succeeds, and the next read
    // then returns 0 bytes.
    Error seek(std::int64_t offset) override {
        LARGE_INTEGER distance;
        distance.QuadPart = offset;
        if (!SetFilePointerEx(file_, distance, nullptr, FILE_BEGIN)) {
            return win32::fileError("seek", path_, GetLastError());
        }
        return {};
    }

    // The search goes by path_, not through file_. The open handle does not share deletion, so the
    // directory cannot be renamed or removed under the search. Entries come in the order the
    // system yields them, unsorted.
    Result<std::vector<Entry>> listDirectory() override {
        const std::wstring pattern = win32::widenPath(joinPath(path_, "*"));
        WIN32_FIND_DATAW found;
        const HANDLE search =
            FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        std::vector<Entry> entries;
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND) return {std::move(entries), {}};  // not even "." (a drive root)
            return {{}, win32::fileError("readdir", path_, code)};
        }
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            entries.push_back({win32::narrow(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (FindNextFileW(search, &found));
        // FindNextFileW returns false both at the end and on a failure, and only the last error
        // tells them apart. It is read before FindClose can change it; a failure midway discards
        // the entries gathered so far.
        const DWORD code = GetLastError();
        FindClose(search);
        if (code != ERROR_NO_MORE_FILES) return {{}, win32::fileError("readdir", path_, code)};
        return {std::move(entries), {}};
    }

private:
    HANDLE file_;
    std::string path_;
};

}  // namespace

OpenResult openForServing(const std::string& path) {
    const std::wstring wide = win32::widenPath(path);
    // Backup semantics: directories open too, for their listing.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved first because two calls need the code, and building the message could change the
        // last error.
        const DWORD code = GetLastError();
        return {nullptr, {win32::fileError("open", path, code), win32::kindOf(code)}};
    }
    // Files and directories are disk objects; a pipe or a character device
    // could keep a read waiting for good.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return {nullptr, {Error("open " + path + ": not a regular file"), FileErrorKind::other}};
    }
    // From here the Win32File closes the handle, so this function must not.
    return {std::make_unique<Win32File>(file, path), {}};
}

StatResult statPath(const std::string& path) {
    const std::wstring wide = win32::widenPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD code = GetLastError();
        return {{}, {win32::fileError("stat", path, code), win32::kindOf(code)}};
    }
    // The common case is answered from this one query, without opening the file.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return {infoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime), {}};
    }
    // A link: the status is its target's. Asking for attributes only, with
    // full sharing, disturbs no other opener.
    const HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A link whose target is missing fails here, so it is reported as an error and pathExists
    // returns false for it.
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return {{}, {win32::fileError("stat", path, code), win32::kindOf(code)}};
    }
    Result<FileInfo> info = infoOfHandle(file, path);
    CloseHandle(file);
    if (info.error) return {{}, {std::move(info.error), FileErrorKind::other}};
    return {info.value, {}};
}

}  // namespace platform
