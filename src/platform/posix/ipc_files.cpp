#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/bounded_read.hpp"
#include "platform/platform.hpp"
#include "platform/posix/regular_open.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

Error writeWholeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
    // No O_TRUNC and no replacement: the file is emptied in place and keeps
    // its identity for a reader that holds it open. O_NOFOLLOW: a link
    // planted in the directory must not redirect the write elsewhere.
    const posix::RegularOpen opened =
        posix::openRegular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, static_cast<mode_t>(permissions));
    if (opened.fd < 0) {
        struct stat st;
        if (opened.err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return Error("open " + path + ": a symbolic link, not followed");
        }
        return posix::openError(path, opened);
    }
    const int fd = opened.fd;
    if (::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return posix::fileError("truncate", path, err);
    }
    Error result;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = posix::fileError("write", path, errno);
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !result) result = posix::fileError("close", path, errno);
    return result;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
    const posix::RegularOpen opened = posix::openRegular(path, O_RDONLY);
    if (opened.fd < 0) return {{}, posix::openError(path, opened)};
    const int fd = opened.fd;
    const struct stat& st = opened.st;
    // A directory's size says nothing about its bytes: its read fails below.
    const auto size = static_cast<std::size_t>(S_ISREG(st.st_mode) && st.st_size > 0 ? st.st_size : 0);
    Result<std::string> content =
        readBounded(path, size, maxBytes, [&](char* data, std::size_t room) -> Result<std::size_t> {
            for (;;) {
                const ssize_t n = ::read(fd, data, room);
                if (n >= 0) return {static_cast<std::size_t>(n), {}};
                if (errno != EINTR) return {0, posix::fileError("read", path, errno)};
            }
        });
    ::close(fd);
    return content;
}

Error replacingRename(const std::string& oldPath, const std::string& newPath) {
    if (std::rename(oldPath.c_str(), newPath.c_str()) != 0) {
        const int err = errno;
        return posix::fileError("rename", oldPath + " " + newPath, err);
    }
    return {};
}

Error removePath(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    const int unlinkError = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    const int rmdirError = errno;
    // Systems disagree on what unlink says about a directory, but rmdir of a
    // non-directory always says ENOTDIR: then unlink's reason is the real one.
    return posix::fileError("remove", path, rmdirError == ENOTDIR ? unlinkError : rmdirError);
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace platform
