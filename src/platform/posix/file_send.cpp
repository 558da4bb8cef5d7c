#include "platform/file_send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/posix/errors.hpp"

namespace platform {

const FileSendPath& fileSendPath() {
    // sendfile(2) has no limit of its own on how many run at once.
    static const FileSendPath path{true, "sendfile", "system-call", false};
    return path;
}

boost::asio::awaitable<FileSendStep> sendFileStep(boost::asio::ip::tcp::socket& socket, std::span<const char> head,
                                                  ReadableFile& file, std::int64_t offset, std::size_t count) {
    using Status = FileSendStep::Status;
    boost::system::error_code ec;
    // Asio makes a socket non-blocking with its first asynchronous operation;
    // a socket that has had none is made so here, with Asio's knowledge.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return FileSendStep{Status::failed, 0, Error("sendfile " + file.path() + ": " + ec.message())};
    const int fd = socket.native_handle();
    // MSG_MORE holds the head back until the file's bytes join it, in spite
    // of TCP_NODELAY: the reader gets one segment, not a head on its own.
    std::size_t headOut = 0;
    while (headOut < head.size()) {
        const ssize_t n = ::send(fd, head.data() + headOut, head.size() - headOut, MSG_MORE | MSG_NOSIGNAL);
        if (n >= 0) {
            headOut += static_cast<std::size_t>(n);
            // The socket took part of it: it is full.
            if (headOut < head.size()) co_return FileSendStep{Status::sent, headOut, {}};
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) co_return FileSendStep{Status::wouldBlock, headOut, {}};
        co_return FileSendStep{Status::failed, headOut, Error("write tcp: " + posix::reason(err))};
    }
    off_t position = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = ::sendfile(fd, static_cast<int>(file.nativeHandle()), &position, count);
        if (n > 0) co_return FileSendStep{Status::sent, headOut + static_cast<std::size_t>(n), {}};
        if (n == 0) co_return FileSendStep{Status::endOfFile, headOut, {}};
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) co_return FileSendStep{Status::wouldBlock, headOut, {}};
        // EINVAL and EOPNOTSUPP come from a file (system) that cannot be
        // sent so; only ENOSYS says the call itself is missing.
        Status status = Status::failed;
        if (err == ENOSYS) status = Status::noSuchCall;
        else if (err == EINVAL || err == EOPNOTSUPP) status = Status::refused;
        co_return FileSendStep{status, headOut, Error("sendfile " + file.path() + ": " + posix::reason(err))};
    }
}

}  // namespace platform
