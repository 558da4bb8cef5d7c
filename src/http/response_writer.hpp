#pragma once
// The one way out for every reply. The server's implementation frames the
// reply (status, Date, Content-Length or chunked, sniffing); wrappers such as
// the thumbnail access log forward to it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "platform/platform.hpp"
#include "text/error.hpp"

namespace http {

namespace asio = boost::asio;

// Body bytes handed to a connection at once: one socket write, one piece
// of a file copied through the program, the first piece of a file sent
// without copies where the reader's pace is unknown.
inline constexpr std::size_t bodyPieceSize = 64 * 1024;

struct [[nodiscard]] WriteResult {
    std::size_t written = 0;  // bytes accepted, also on failure
    text::Error error;
};

struct FileWriteResult {
    std::int64_t written = 0;  // body bytes sent from the file, also on failure
    text::Error error;         // the file ended early or failed to read, or the connection failed
};

// Every member is pure: a wrapper that forgot one would quietly break what
// it wraps (a stream never flushed, a file copied, a vanished client kept).
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Sets the status; only the first call counts. Headers are fixed from then on.
    virtual void writeHeader(int status) = 0;
    // Writes body bytes (implies writeHeader(200) when no status was set).
    // A failed write means the client is gone; the server closes the
    // connection once the handler returns, so a handler's last write needs
    // no check of its own.
    virtual asio::awaitable<WriteResult> write(std::string_view data) = 0;
    // Sends the head and whatever is held now, for a reply that trickles
    // out over time; the body then ends with the reply, never with a
    // Content-Length.
    virtual asio::awaitable<text::Error> flush() = 0;
    // Sends length bytes of the file from offset as body bytes, the same on
    // the wire as write() of them, without copying them through the program
    // where the connection allows it. A file shorter than the range by now
    // is an error, with what it had sent.
    virtual asio::awaitable<FileWriteResult> writeFile(platform::ReadableFile& file, std::int64_t offset,
                                                       std::int64_t length) = 0;
    // Completes once the client has gone: it closed or reset the connection,
    // or sent more than a reply in progress lets it (what it sends is read
    // and dropped). For a reply that waits long between writes, raced with
    // its own waits. The first call starts the reading, and the connection
    // then ends with the reply. Where nothing can tell, it completes only
    // when cancelled.
    virtual asio::awaitable<void> clientGone() = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

// The plain-text error reply: drops Content-Length, sets the text type and
// nosniff, sends the status and the message followed by one line feed.
asio::awaitable<void> plainTextError(ResponseWriter& w, int status, std::string_view message);
// plainTextError with 404 and "404 page not found".
asio::awaitable<void> notFound(ResponseWriter& w);

}  // namespace http
