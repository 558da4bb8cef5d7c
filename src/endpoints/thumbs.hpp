#pragma once
// The thumbnails route: prefix stripping and the access log around the
// static file handler.
#include <cstdint>
#include <string>

#include "http/response_writer.hpp"

namespace endpoints {

// Passes a copy of the request with the prefix taken off its path (and raw
// path) to next; answers not found when the prefix was not sent as such
// (a percent-encoded prefix character).
http::Handler stripPrefix(std::string prefix, http::Handler next);

// Logs one line per request after next has answered it: the name the
// request's path ended up as, the status, the body bytes, the duration.
http::Handler loggingThumbHandler(http::Handler next);

// A response writer that passes everything on and remembers the status and
// the number of body bytes, for the thumbnail access log.
class responseRecorder : public http::ResponseWriter {
public:
    explicit responseRecorder(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

    http::Headers& header() override { return wrapped_.header(); }
    void writeHeader(int status) override;
    // Counts what the wrapped writer accepted, also when it failed part way.
    http::asio::awaitable<http::WriteResult> write(std::string_view data) override;
    http::asio::awaitable<text::Error> flush() override { return wrapped_.flush(); }
    http::asio::awaitable<http::FileWriteResult> writeFile(platform::ReadableFile& file, std::int64_t offset,
                                                           std::int64_t length) override;
    http::asio::awaitable<void> clientGone() override { return wrapped_.clientGone(); }

    std::int64_t status() const { return status_; }
    std::int64_t bytes() const { return bytes_; }

private:
    http::ResponseWriter& wrapped_;
    std::int64_t status_ = 200;  // what the server sends when the handler sets none
    std::int64_t bytes_ = 0;
};

}  // namespace endpoints
