#include "platform/directory_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;

// A file closed after writing is complete as far as its writer is concerned,
// so looking then never takes a file earlier than a poll might. Creation or
// single writes would invite reads of half-written files.
constexpr std::uint32_t arrivalMask = IN_MOVED_TO | IN_CLOSE_WRITE;
constexpr std::uint32_t appearMask = IN_CREATE;
constexpr std::uint32_t removeMask = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t goneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

class InotifyWatch : public std::enable_shared_from_this<InotifyWatch> {
public:
    InotifyWatch(const asio::any_io_executor& executor, std::string dir, DirectoryEventHandler onEvent)
        : descriptor_(executor), dir_(std::move(dir)), onEvent_(std::move(onEvent)) {}

    // Takes the descriptor over; on failure it stays with its owner, who closes it.
    boost::system::error_code adopt(posix::UniqueFd& fd) {
        boost::system::error_code ec;
        descriptor_.assign(fd.get(), ec);
        if (!ec) fd.release();  // the stream descriptor owns it now
        return ec;
    }

    void readNext() {
        descriptor_.async_read_some(asio::buffer(buffer_, sizeof buffer_),
                                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                        self->onRead(ec, n);
                                    });
    }

    void stop() {
        stopped_ = true;
        boost::system::error_code ignored;
        descriptor_.close(ignored);
    }

private:
    void onRead(const boost::system::error_code& ec, std::size_t n) {
        if (stopped_) return;
        if (ec) {
            lose("read inotify for " + dir_ + ": " + ec.message());
            return;
        }
        // The kernel hands out whole events only.
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= n) {
            inotify_event header;
            std::memcpy(&header, buffer_ + offset, sizeof header);
            const char* name = buffer_ + offset + sizeof header;
            offset += sizeof header + header.len;
            if ((header.mask & IN_Q_OVERFLOW) != 0) {
                onEvent_({DirectoryEvent::Kind::overflow, {}, {}});
            } else if ((header.mask & goneMask) != 0) {
                lose("watch " + dir_ + ": the directory was removed or moved");
                return;
            } else if (header.len > 0) {
                const std::string entry(name, ::strnlen(name, header.len));
                if ((header.mask & arrivalMask) != 0) onEvent_({DirectoryEvent::Kind::arrived, entry, {}});
                else if ((header.mask & appearMask) != 0) onEvent_({DirectoryEvent::Kind::appeared, entry, {}});
                else if ((header.mask & removeMask) != 0) onEvent_({DirectoryEvent::Kind::removed, entry, {}});
            }
            if (stopped_) return;  // the handler may have ended the watch
        }
        readNext();
    }

    void lose(std::string why) {
        stopped_ = true;
        boost::system::error_code ignored;
        descriptor_.close(ignored);
        onEvent_({DirectoryEvent::Kind::lost, {}, std::move(why)});
    }

    asio::posix::stream_descriptor descriptor_;
    std::string dir_;
    DirectoryEventHandler onEvent_;
    bool stopped_ = false;
    alignas(inotify_event) char buffer_[64 * 1024];
};

struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

// 0, or the errno of the failure (ENOTDIR for anything but a directory).
int identify(const std::string& dir, DirectoryIdentity& out) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    out = {st.st_dev, st.st_ino};
    return 0;
}

class InotifyWatchHandle final : public DirectoryWatch {
public:
    InotifyWatchHandle(std::shared_ptr<InotifyWatch> watch, std::string dir, DirectoryIdentity identity)
        : watch_(std::move(watch)), dir_(std::move(dir)), identity_(identity) {}
    ~InotifyWatchHandle() override { watch_->stop(); }

    bool stillCurrent() override {
        DirectoryIdentity now;
        return identify(dir_, now) == 0 && now == identity_;
    }

private:
    std::shared_ptr<InotifyWatch> watch_;
    std::string dir_;
    DirectoryIdentity identity_;
};

}  // namespace

text::Result<std::unique_ptr<DirectoryWatch>> watchDirectory(const asio::any_io_executor& executor,
                                                             const std::string& dir, DirectoryEventHandler onEvent,
                                                             WatchFor scope) {
    // Taken before the watch is added: a directory swapped in between shows
    // up as not current at the first check.
    DirectoryIdentity identity;
    if (const int err = identify(dir, identity); err != 0) return {{}, posix::fileError("watch", dir, err)};
    posix::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return {{}, posix::fileError("inotify_init1 for", dir, errno)};
    // Writes in place are seen at close: a file held open and written on
    // would wake the reader at every write.
    std::uint32_t mask = arrivalMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (scope == WatchFor::everyChange) mask |= appearMask | removeMask;
    if (::inotify_add_watch(fd.get(), dir.c_str(), mask) < 0)
        return {{}, posix::fileError("watch", dir, errno)};
    auto watch = std::make_shared<InotifyWatch>(executor, dir, std::move(onEvent));
    if (const boost::system::error_code ec = watch->adopt(fd)) {
        return {{}, text::Error("watch " + dir + ": register inotify descriptor: " + ec.message())};
    }
    watch->readNext();
    return {std::make_unique<InotifyWatchHandle>(std::move(watch), dir, identity), {}};
}

}  // namespace platform
