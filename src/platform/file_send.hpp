#pragma once
// A regular file's bytes handed to a connected socket without passing
// through the program: sendfile(2) on POSIX, TransmitFile on Windows.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.hpp"

namespace platform {

// How file bodies leave on this system, decided once at start-up.
struct FileSendPath {
    bool bySystem = false;   // false: every file body is copied through the program
    std::string_view name;   // "sendfile", "transmitfile" or "copy", for the log
    std::string_view reason;  // one word, for the log: why this path
    // A step ends only once all it asked for is sent (TransmitFile), not
    // with what the socket takes at once (sendfile): it has to ask for
    // little while the reader's pace is unknown.
    bool stepWaitsForReader = false;
};
const FileSendPath& fileSendPath();

struct FileSendStep {
    enum class Status {
        sent,         // `sent` bytes went out, perhaps fewer than asked: the socket is full
        wouldBlock,   // the socket takes nothing more now: wait until it is writable
        endOfFile,    // the file ends before the range does: it shrank
        refused,      // this file or socket cannot be sent so: copy it instead
        noSuchCall,   // the system has no such call: no file will be sent so
        failed,       // error says why
    };
    Status status = Status::sent;
    std::size_t sent = 0;  // bytes that went out, the head's first, then the file's
    Error error;
};

// One step: what is given of the head (the bytes that go before the file's,
// such as a reply's head), then up to count (more than 0) bytes of the file
// from offset, on the socket, leaving with them where the system allows so
// that a reader gets both at once. The file's own bytes follow only once the
// whole head is out. The file's position is neither used nor moved.
// POSIX: send(2) with MSG_MORE, then one sendfile(2) call, on the socket
// made non-blocking. Windows: one overlapped TransmitFile with the head as
// its head buffer, completed through the socket's executor; never
// wouldBlock, and never fewer bytes than asked without an error.
// Error text: "sendfile path: reason" ("transmitfile path: reason").
boost::asio::awaitable<FileSendStep> sendFileStep(boost::asio::ip::tcp::socket& socket, std::span<const char> head,
                                                  ReadableFile& file, std::int64_t offset, std::size_t count);

}  // namespace platform
