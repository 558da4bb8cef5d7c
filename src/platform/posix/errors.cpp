/*
 * Turns errno values into message texts and into the kinds of failure that callers tell apart.
 */
#include "platform/posix/errors.hpp"

#include <cerrno>
#include <system_error>

namespace platform::posix {

std::string reason(int err) {
    // The category's message goes through strerror_r, unlike std::strerror.
    return std::system_category().message(err);
}

// With "open", "/a" and ENOENT: "open /a: No such file or directory".
Error fileError(std::string_view op, std::string_view path, int err) {
    std::string message(op);
    message += ' ';
    message += path;
    message += ": ";
    message += reason(err);
    return Error(std::move(message));
}

FileErrorKind kindOf(int err) {
    switch (err) {
        case ENOENT:
            return FileErrorKind::notFound;
        case EACCES:
        case EPERM:
            return FileErrorKind::accessDenied;
        // This includes ENOTDIR: a path that runs through a regular file is not notFound.
        default:
            return FileErrorKind::other;
    }
}

}  // namespace platform::posix
