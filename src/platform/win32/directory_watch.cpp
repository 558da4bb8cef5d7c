/*
 * Reports changes in one directory, without its subdirectories, by keeping one overlapped
 * ReadDirectoryChangesW call pending on an asio handle. watchDirectory opens the directory, notes
 * its identity, hands the handle to a ChangesWatch and starts the first read. A completed read
 * runs onRead, which turns the records in the buffer into events and then starts the next read
 * into the same buffer. The pending read shares ownership of the ChangesWatch, so the caller's
 * ChangesWatchHandle has to end it through stop(). A read that fails for good ends the watch with
 * a lost event.
 */
#include "platform/directory_watch.hpp"

#include <windows.h>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/random_access_handle.hpp>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/win32/errors.hpp"
#include "platform/win32/unique_handle.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;

// Arrivals are renames only: Windows says nothing when a writer closes a
// file, and a look on creation or on a single write could take a
// half-written answer.
constexpr DWORD nameFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD everyChangeFilter = nameFilter | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// Renaming a.tmp to a.txt yields two records. With everyChange they become removed for a.tmp and
// arrived for a.txt; otherwise only the arrival is reported. nullopt means the record is skipped.
std::optional<DirectoryEvent::Kind> kindOf(DWORD action, WatchFor scope) {
    using Kind = DirectoryEvent::Kind;
    if (action == FILE_ACTION_RENAMED_NEW_NAME) return Kind::arrived;
    if (scope != WatchFor::everyChange) return std::nullopt;
    switch (action) {
        case FILE_ACTION_ADDED: return Kind::appeared;
        case FILE_ACTION_MODIFIED: return Kind::written;
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME: return Kind::removed;
        default: return std::nullopt;
    }
}

// Must be owned by a shared_ptr before readNext is called, because shared_from_this needs an
// owner.
class ChangesWatch : public std::enable_shared_from_this<ChangesWatch> {
public:
    ChangesWatch(const asio::any_io_executor& executor, std::string dir, DirectoryEventHandler onEvent, WatchFor scope)
        : executor_(executor), handle_(executor), dir_(std::move(dir)), onEvent_(std::move(onEvent)), scope_(scope),
          buffer_(16 * 1024) {}

    // Takes the handle over and ties it to the completion port, so a
    // finished read arrives as any asio completion. On failure the handle
    // stays with its owner, who closes it.
    boost::system::error_code adopt(win32::UniqueFileHandle& directory) {
        boost::system::error_code ec;
        handle_.assign(directory.get(), ec);
        if (!ec) directory.release();  // the asio handle owns it now
        return ec;
    }

    // Returns the error of a read that could not even start.
    DWORD readNext() {
        // The system writes into buffer_ while the read is pending. The captured self keeps the
        // object, and with it the buffer, alive until the completion has run.
        asio::windows::overlapped_ptr overlapped(
            executor_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                self->onRead(ec, n);
            });
        // The length is in bytes: 16 * 1024 DWORDs make 65536.
        if (!ReadDirectoryChangesW(handle_.native_handle(), buffer_.data(),
                                   static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), FALSE,
                                   scope_ == WatchFor::everyChange ? everyChangeFilter : FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                                   overlapped.get(), nullptr)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) return code;  // the overlapped_ptr frees the handler unrun
        }
        // From here the completion port owns the operation. This covers a call that succeeded at
        // once too, since its completion is also delivered through the port.
        overlapped.release();
        return ERROR_SUCCESS;
    }

    // Removal of a directory that is open somewhere waits for its last
    // handle; meanwhile it is "delete pending".
    bool deletePending() {
        FILE_STANDARD_INFO info;
        // A failed query counts as pending deletion, so the answer is also true once stop() or
        // lose() has closed the handle.
        return !GetFileInformationByHandleEx(handle_.native_handle(), FileStandardInfo, &info, sizeof info) ||
               info.DeletePending;
    }

    // The flag is set first: the cancelled read still completes later, and onRead must then return
    // without calling the handler.
    void stop() {
        stopped_ = true;
        boost::system::error_code ignored;
        handle_.cancel(ignored);
        handle_.close(ignored);
    }

private:
    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (stopped_) return;
        if (ec) {
            // ERROR_NOTIFY_ENUM_DIR: too many changes for the buffer.
            if (ec.value() == ERROR_NOTIFY_ENUM_DIR) {
                onEvent_({DirectoryEvent::Kind::overflow, {}, {}});
                if (!stopped_) rearm();
                return;
            }
            lose("read changes of " + dir_ + ": " + win32::reason(static_cast<DWORD>(ec.value())));
            return;
        }
        if (n == 0) {
            // The system dropped what did not fit.
            onEvent_({DirectoryEvent::Kind::overflow, {}, {}});
        } else {
            const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
            std::size_t offset = 0;
            for (;;) {
                // The fixed part of a record, up to FileName, has to lie within the n bytes
                // delivered before it is copied out; the name is checked the same way once its
                // length is known.
                if (offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) > n) break;
                FILE_NOTIFY_INFORMATION info;
                std::memcpy(&info, bytes + offset, offsetof(FILE_NOTIFY_INFORMATION, FileName));
                const std::size_t nameAt = offset + offsetof(FILE_NOTIFY_INFORMATION, FileName);
                if (nameAt + info.FileNameLength > n) break;
                if (const auto kind = kindOf(info.Action, scope_)) {
                    // FileNameLength counts bytes and the name has no terminator: "a.txt" has
                    // length 10 and gives 5 characters.
                    std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
                    std::memcpy(name.data(), bytes + nameAt, name.size() * sizeof(wchar_t));
                    onEvent_({*kind, win32::narrow(name), {}});
                    // The handler may have destroyed its ChangesWatchHandle, which calls stop();
                    // the remaining records are then dropped.
                    if (stopped_) return;
                }
                if (info.NextEntryOffset == 0) break;
                // The offset is relative to the current record, not to the start of the buffer.
                offset += info.NextEntryOffset;
            }
        }
        rearm();
    }

    void rearm() {
        if (const DWORD code = readNext(); code != ERROR_SUCCESS) {
            lose("read changes of " + dir_ + ": " + win32::reason(code));
        }
    }

    // Closes the handle before telling the handler, so a stillCurrent() call made from inside it
    // already answers false. Destroying the watch there is fine as well: stop() merely ignores the
    // errors of a closed handle.
    void lose(std::string why) {
        stopped_ = true;
        boost::system::error_code ignored;
        handle_.close(ignored);
        onEvent_({DirectoryEvent::Kind::lost, {}, std::move(why)});
    }

    asio::any_io_executor executor_;
    asio::windows::random_access_handle handle_;
    std::string dir_;
    DirectoryEventHandler onEvent_;
    WatchFor scope_;
    // A plain flag without a lock, so stop() and the completions must not run at the same time.
    bool stopped_ = false;
    std::vector<DWORD> buffer_;  // DWORD-aligned, as the records require
};

// The volume serial number and file index identify the directory itself, whatever path leads to
// it.
struct DirectoryIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

bool identify(HANDLE handle, DirectoryIdentity& out) {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(handle, &data)) return false;
    out = {data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow};
    return true;
}

// Full sharing, so that neither the watch nor a check keeps the plugin from
// removing or renaming the directory. Attributes only, for the check.
HANDLE openDirectory(const std::wstring& wide, DWORD access, DWORD flags) {
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

class ChangesWatchHandle final : public DirectoryWatch {
public:
    ChangesWatchHandle(std::shared_ptr<ChangesWatch> watch, std::wstring dir, DirectoryIdentity identity)
        : watch_(std::move(watch)), dir_(std::move(dir)), identity_(identity) {}
    // Dropping watch_ alone would not end the watch, because the pending read holds a reference of
    // its own.
    ~ChangesWatchHandle() override { watch_->stop(); }

    // Tells whether the path still leads to the watched directory. If "C:\ipc" is renamed and a
    // new "C:\ipc" is made, the old handle stays valid, but the path now opens a directory with
    // another identity, so the answer is false.
    bool stillCurrent() override {
        if (watch_->deletePending()) return false;
        const win32::UniqueFileHandle handle(openDirectory(dir_, FILE_READ_ATTRIBUTES, 0));
        if (!handle) return false;
        DirectoryIdentity now;
        return identify(handle.get(), now) && now == identity_;
    }

private:
    std::shared_ptr<ChangesWatch> watch_;
    std::wstring dir_;
    DirectoryIdentity identity_;
};

}  // namespace

text::Result<std::unique_ptr<DirectoryWatch>> watchDirectory(const asio::any_io_executor& executor,
                                                             const std::string& dir, DirectoryEventHandler onEvent,
                                                             WatchFor scope) {
    std::wstring wide = win32::widenPath(dir);
    // The overlapped flag is needed to tie the handle to the completion port in adopt().
    win32::UniqueFileHandle directory(openDirectory(wide, FILE_LIST_DIRECTORY, FILE_FLAG_OVERLAPPED));
    if (!directory) return {{}, win32::fileError("watch", dir, GetLastError())};
    DirectoryIdentity identity;
    // Taken before adopt(), which leaves directory empty on success.
    if (!identify(directory.get(), identity)) return {{}, win32::fileError("watch", dir, GetLastError())};
    auto watch = std::make_shared<ChangesWatch>(executor, dir, std::move(onEvent), scope);
    if (const boost::system::error_code ec = watch->adopt(directory)) {
        return {{}, text::Error("watch " + dir + ": register directory handle: " + ec.message())};
    }
    // The first read is started before returning, so the caller gets either a running watch or an
    // error, not a lost event later for a read that could not start.
    if (const DWORD code = watch->readNext(); code != ERROR_SUCCESS) {
        watch->stop();
        return {{}, win32::fileError("watch", dir, code)};
    }
    return {std::make_unique<ChangesWatchHandle>(std::move(watch), std::move(wide), identity), {}};
}

}  // namespace platform
