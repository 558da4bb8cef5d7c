#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"

namespace platform {

Error writeWholeFile(const std::string& path, std::string_view bytes, unsigned permissions) {
    // No O_TRUNC and no replacement: the file is emptied in place and keeps
    // its identity for a reader that holds it open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions));
    if (fd < 0) return posix::fileError("open", path, errno);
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

Result<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, posix::fileError("open", path, errno)};
    // The size is only a hint: the file may grow or shrink while it is read.
    struct stat st;
    const std::size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string content;
    for (;;) {
        const std::size_t used = content.size();
        content.resize(used + std::max<std::size_t>(hint + 1 - std::min(hint, used), 4096));
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n < 0) {
            const int err = errno;
            content.resize(used);
            if (err == EINTR) continue;
            ::close(fd);
            return {{}, posix::fileError("read", path, err)};
        }
        content.resize(used + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    ::close(fd);
    return {std::move(content), {}};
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
