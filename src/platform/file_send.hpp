#pragma once
// A regular file's bytes handed to a connected socket without passing
// through the program: sendfile(2) on POSIX, TransmitFile on Windows.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace platform {

struct FileSendStep {
    enum class Status {
        sent,         // `sent` bytes went out, perhaps fewer than asked
        wouldBlock,   // the socket takes nothing more now: wait until it is writable
        endOfFile,    // the file ends before the offset: it shrank
        unsupported,  // this system, file or socket cannot send so; nothing went out
        failed,       // error says why
    };
    Status status = Status::sent;
    std::size_t sent = 0;
    Error error;
};

// One step: sends up to count (more than 0) bytes of the file from offset on
// the socket, without moving the file's position. POSIX: one sendfile(2)
// call on the socket made non-blocking. Windows: one overlapped TransmitFile
// completed through the socket's executor; never wouldBlock.
// Error text: "sendfile path: reason" ("transmitfile path: reason").
boost::asio::awaitable<FileSendStep> sendFileStep(boost::asio::ip::tcp::socket& socket, ReadableFile& file,
                                                  std::int64_t offset, std::size_t count);

}  // namespace platform
