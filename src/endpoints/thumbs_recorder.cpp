/*
 * Notes the latest status before forwarding it, and adds up the bytes the writes report, including
 * those of a write that failed.
 */
#include "endpoints/thumbs_recorder.hpp"

namespace endpoints {

void responseRecorder::writeHeader(int status) {
    status_ = status;
    wrapped_.writeHeader(status);
}

http::asio::awaitable<http::WriteResult> responseRecorder::write(std::string_view data) {
    http::WriteResult result = co_await wrapped_.write(data);
    bytes_ += static_cast<std::int64_t>(result.written);
    co_return result;
}

}  // namespace endpoints
