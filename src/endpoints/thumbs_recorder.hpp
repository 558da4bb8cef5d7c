#pragma once
// A response writer that passes everything on and remembers the status and
// the number of body bytes, for the thumbnail access log.
#include <cstdint>

#include "http/response_writer.hpp"

namespace endpoints {

class responseRecorder : public http::ResponseWriter {
public:
    explicit responseRecorder(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

    http::Headers& header() override { return wrapped_.header(); }
    void writeHeader(int status) override;
    // Counts what the wrapped writer accepted, also when it failed part way.
    http::asio::awaitable<http::WriteResult> write(std::string_view data) override;

    std::int64_t status() const { return status_; }
    std::int64_t bytes() const { return bytes_; }

private:
    http::ResponseWriter& wrapped_;
    std::int64_t status_ = 200;  // what the server sends when the handler sets none
    std::int64_t bytes_ = 0;
};

}  // namespace endpoints
