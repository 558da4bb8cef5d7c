#include "platform/directory_watch.hpp"

#include <windows.h>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/random_access_handle.hpp>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/win32/system_error.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;

// Only renames: Windows says nothing when a writer closes a file, and a look
// on creation or on a single write could take a half-written answer.
constexpr DWORD notifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME;

class ChangesWatch : public std::enable_shared_from_this<ChangesWatch> {
public:
    ChangesWatch(const asio::any_io_executor& executor, std::string dir, DirectoryEventHandler onEvent)
        : executor_(executor), handle_(executor), dir_(std::move(dir)), onEvent_(std::move(onEvent)),
          buffer_(16 * 1024) {}

    // Takes the handle over (closed on failure too) and ties it to the
    // completion port, so a finished read arrives as any asio completion.
    boost::system::error_code adopt(HANDLE directory) {
        boost::system::error_code ec;
        handle_.assign(directory, ec);
        if (ec) CloseHandle(directory);
        return ec;
    }

    // Returns the error of a read that could not even start.
    DWORD readNext() {
        asio::windows::overlapped_ptr overlapped(
            executor_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                self->onRead(ec, n);
            });
        if (!ReadDirectoryChangesW(handle_.native_handle(), buffer_.data(),
                                   static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), FALSE, notifyFilter, nullptr,
                                   overlapped.get(), nullptr)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) return code;  // the overlapped_ptr frees the handler unrun
        }
        overlapped.release();
        return ERROR_SUCCESS;
    }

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
                if (offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) > n) break;
                FILE_NOTIFY_INFORMATION info;
                std::memcpy(&info, bytes + offset, offsetof(FILE_NOTIFY_INFORMATION, FileName));
                const std::size_t nameAt = offset + offsetof(FILE_NOTIFY_INFORMATION, FileName);
                if (nameAt + info.FileNameLength > n) break;
                if (info.Action == FILE_ACTION_RENAMED_NEW_NAME) {
                    std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
                    std::memcpy(name.data(), bytes + nameAt, name.size() * sizeof(wchar_t));
                    onEvent_({DirectoryEvent::Kind::arrived, win32::narrow(name), {}});
                    if (stopped_) return;
                }
                if (info.NextEntryOffset == 0) break;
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
    bool stopped_ = false;
    std::vector<DWORD> buffer_;  // DWORD-aligned, as the records require
};

class ChangesWatchHandle final : public DirectoryWatch {
public:
    explicit ChangesWatchHandle(std::shared_ptr<ChangesWatch> watch) : watch_(std::move(watch)) {}
    ~ChangesWatchHandle() override { watch_->stop(); }

private:
    std::shared_ptr<ChangesWatch> watch_;
};

}  // namespace

text::Result<std::unique_ptr<DirectoryWatch>> watchDirectory(const asio::any_io_executor& executor,
                                                             const std::string& dir, DirectoryEventHandler onEvent) {
    const std::wstring wide = win32::widen(dir);
    // Delete sharing: the watch must never keep the plugin from removing or
    // renaming the directory.
    const HANDLE directory =
        CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return {{}, win32::fileError("watch", dir, GetLastError())};
    auto watch = std::make_shared<ChangesWatch>(executor, dir, std::move(onEvent));
    if (const boost::system::error_code ec = watch->adopt(directory)) {
        return {{}, text::Error("watch " + dir + ": register directory handle: " + ec.message())};
    }
    if (const DWORD code = watch->readNext(); code != ERROR_SUCCESS) {
        watch->stop();
        return {{}, win32::fileError("watch", dir, code)};
    }
    return {std::make_unique<ChangesWatchHandle>(std::move(watch)), {}};
}

}  // namespace platform
