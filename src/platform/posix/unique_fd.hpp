#pragma once
// Owners of descriptors and directory streams: whatever path a function
// leaves by, what it opened is closed once.
#include <dirent.h>
#include <unistd.h>

#include <memory>

namespace platform::posix {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes what is held (a failure goes unreported) and takes fd.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes now and says whether the close succeeded, errno telling why
    // not: a write may only fail there (a full disk over the network).
    // Not retried on EINTR: Linux has released the descriptor by then.
    bool closeNow() noexcept {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
// A directory stream; closing it closes the descriptor it was made from.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace platform::posix
