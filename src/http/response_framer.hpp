#pragma once
// The server's ResponseWriter: turns what a handler sets and writes into
// HTTP/1.x bytes. It holds the first 2048 body bytes so that a small reply
// goes out with Content-Length (and a sniffed Content-Type) in one write;
// a longer one is chunked for HTTP/1.1 or ends with the connection for 1.0.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

// How a range of a file, and the bytes given to go before it, went to the
// connection.
struct FileSendOutcome {
    std::int64_t sent = 0;      // bytes of the file
    std::size_t headSent = 0;   // bytes of those given to go before it
    bool unsupported = false;   // no file byte went out: the caller copies instead
    bool noSuchCall = false;    // nor will any later file's: the system lacks the call
    bool asked = false;         // the system was asked: the file's position may have moved
    bool fileEnded = false;     // the file is shorter than the range now
    text::Error error;          // the connection failed (or why it is unsupported)
};

// Nothing went out, and the system was not asked.
inline FileSendOutcome declinedFileSend() {
    FileSendOutcome out;
    out.unsupported = true;
    return out;
}

// Where framed bytes go: the connection's socket, or memory in tests.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) = 0;
    // Sends head, then a range of the file as it stands on disk, where the
    // sink can hand files to the system; the head may then leave with the
    // first bytes of the file. Unsupported by default, sending nothing.
    virtual asio::awaitable<FileSendOutcome> sendFile(platform::ReadableFile& file, std::int64_t offset,
                                                      std::int64_t length, std::string_view head);
};

// The connection's reading side, as far as a reply in progress needs it.
class ClientPresence {
public:
    virtual ~ClientPresence() = default;
    // As ResponseWriter::clientGone.
    virtual asio::awaitable<void> gone() = 0;
};

struct RequestFacts {
    bool isHead = false;
    int version = 11;
    bool keepAlive = true;  // what the request allows
};

inline constexpr std::size_t responseHoldSize = 2048;

class ResponseFramer final : public ResponseWriter {
public:
    // Without a presence, clientGone completes only when cancelled.
    ResponseFramer(ByteSink& sink, RequestFacts facts, ClientPresence* presence = nullptr)
        : sink_(sink), presence_(presence), facts_(facts), closeAfter_(!facts.keepAlive) {}

    Headers& header() override { return headers_; }
    void writeHeader(int status) override;
    asio::awaitable<WriteResult> write(std::string_view data) override;
    asio::awaitable<text::Error> flush() override;
    // Only a body of announced length that is already too long for the hold
    // goes out this way, and only once its type is known: the head is the
    // one write() would have sent.
    asio::awaitable<FileWriteResult> writeFile(platform::ReadableFile& file, std::int64_t offset,
                                               std::int64_t length) override;
    asio::awaitable<void> clientGone() override;

    // Called once the handler has returned: sends what is still held and
    // ends the body.
    asio::awaitable<void> finish();
    // False when the connection has to end after this reply.
    bool keepConnection() const { return !closeAfter_ && !failed_; }
    int status() const { return status_; }

private:
    static bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }
    std::string buildHead(std::string_view sniffData);
    asio::awaitable<text::Error> sendHeadAndBody(std::string_view data);
    asio::awaitable<text::Error> sendBody(std::string_view data);

    ByteSink& sink_;
    ClientPresence* presence_;
    RequestFacts facts_;
    Headers headers_;
    Headers frozen_;  // the headers as they stood at writeHeader
    int status_ = 0;
    bool headSent_ = false;
    bool chunked_ = false;
    bool closeAfter_;
    bool failed_ = false;
    std::optional<std::int64_t> declaredLength_;
    std::int64_t bodyCount_ = 0;  // body bytes accepted (sent or held)
    std::string hold_;
};

// The reason phrase of a status code ("Moved Permanently"); empty when unknown.
std::string_view statusText(int status);

}  // namespace http
