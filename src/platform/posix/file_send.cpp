#include "platform/file_send.hpp"

#include <sys/sendfile.h>

#include <cerrno>

#include "platform/posix/errors.hpp"

namespace platform {

boost::asio::awaitable<FileSendStep> sendFileStep(boost::asio::ip::tcp::socket& socket, ReadableFile& file,
                                                  std::int64_t offset, std::size_t count) {
    using Status = FileSendStep::Status;
    boost::system::error_code ec;
    // Asio makes a socket non-blocking with its first asynchronous operation;
    // a socket that has had none is made so here, with Asio's knowledge.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return FileSendStep{Status::failed, 0, Error("sendfile " + file.path() + ": " + ec.message())};
    off_t position = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = ::sendfile(socket.native_handle(), static_cast<int>(file.nativeHandle()), &position, count);
        if (n > 0) co_return FileSendStep{Status::sent, static_cast<std::size_t>(n), {}};
        if (n == 0) co_return FileSendStep{Status::endOfFile, 0, {}};
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) co_return FileSendStep{Status::wouldBlock, 0, {}};
        const Status status = err == EINVAL || err == ENOSYS ? Status::unsupported : Status::failed;
        co_return FileSendStep{status, 0, Error("sendfile " + file.path() + ": " + posix::reason(err))};
    }
}

}  // namespace platform
