/*
 * Opens a path and checks what the descriptor refers to. On success the caller owns the
 * descriptor; otherwise fd stays -1, and either err or notRegular tells openError what to report.
 */
#include "platform/posix/regular_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/system_error.hpp"

namespace platform::posix {

RegularOpen openRegular(const std::string& path, int flags, mode_t mode) {
    RegularOpen out;
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        out.err = errno;
        return out;
    }
    // Asking the descriptor, not the path, ties the check to the very file opened.
    if (::fstat(fd, &out.st) != 0) {
        out.err = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode)) {
        out.notRegular = true;
        ::close(fd);
        return out;
    }
    out.fd = fd;
    return out;
}

Error openError(const std::string& path, const RegularOpen& opened) {
    if (opened.notRegular) return Error("open " + path + ": not a regular file");
    return fileError("open", path, opened.err);
}

}  // namespace platform::posix
