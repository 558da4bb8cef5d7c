#pragma once
// The server's ResponseWriter: turns what a handler sets and writes into
// HTTP/1.x bytes. It holds the first 2048 body bytes so that a small reply
// goes out with Content-Length (and a sniffed Content-Type) in one write;
// a longer one is chunked for HTTP/1.1 or ends with the connection for 1.0.
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/byte_sink.hpp"
#include "http/response_writer.hpp"

namespace http {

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
    // A range that fits the hold is read into it. A longer one, in a body of
    // announced length whose type is known, goes to the sink with the head
    // and what is held, all in one call; anything else (sniffing, chunks,
    // HEAD) is read and written as write() takes it.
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
    // The head, what is held and data, framed for one send. The buffers
    // point into members and into data; the hold is cleared once they are sent.
    std::span<const asio::const_buffer> headAndBody(std::string_view data);
    asio::awaitable<text::Error> sendBody(std::string_view data);
    asio::awaitable<FileWriteResult> writeFileThroughWrite(platform::ReadableFile& file, std::int64_t offset,
                                                           std::int64_t length);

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
    std::string head_;
    std::string sizeLine_;
    std::array<asio::const_buffer, 5> buffers_;
};

// The reason phrase of a status code ("Moved Permanently"); empty when unknown.
std::string_view statusText(int status);

}  // namespace http
