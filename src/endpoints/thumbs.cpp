/*
 * Wraps a handler in two layers: one takes a prefix off the path before passing the request on,
 * the other times the handler and logs what it sent. For the log, the inner handler gets a
 * responseRecorder in place of the real writer. The coroutines take handler and prefix by value,
 * so their frames own them; writer and request are references and must outlive the await.
 */
#include "endpoints/thumbs.hpp"

#include <chrono>
#include <utility>

#include "endpoints/static_files.hpp"
#include "log/log.hpp"

namespace endpoints {

namespace asio = boost::asio;

namespace {

std::string_view withoutPrefix(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

asio::awaitable<void> serveStripped(std::string prefix, http::Handler next, http::ResponseWriter& w,
                                    const http::Request& r) {
    const std::string_view p = withoutPrefix(r.path, prefix);
    const std::string_view rp = withoutPrefix(r.rawPath, prefix);
    // A shorter view means the prefix was there; the prefix is not empty here, because stripPrefix
    // returns next itself in that case. An empty rawPath is accepted, but one that spells the
    // prefix differently is not.
    if (p.size() < r.path.size() && (r.rawPath.empty() || rp.size() < r.rawPath.size())) {
        http::Request stripped = r;
        stripped.path = std::string(p);
        stripped.rawPath = std::string(rp);
        co_await next(w, stripped);
        co_return;
    }
    co_await http::notFound(w);
}

asio::awaitable<void> serveLogged(http::Handler next, http::ResponseWriter& w, const http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    responseRecorder recorder(w);
    co_await next(recorder, r);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Reached only when next returns normally; an exception from it passes through and no line is
    // logged.
    logging::logf("[helper] thumb served name=%s status=%d bytes=%d dur_ms=%d", rootedPath(r.path), recorder.status(),
                  recorder.bytes(), static_cast<std::int64_t>(elapsed.count()));
}

}  // namespace

http::Handler stripPrefix(std::string prefix, http::Handler next) {
    if (prefix.empty()) return next;
    return [prefix = std::move(prefix), next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        return serveStripped(prefix, next, w, r);
    };
}

http::Handler loggingThumbHandler(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) { return serveLogged(next, w, r); };
}

void responseRecorder::writeHeader(int status) {
    status_ = status;
    wrapped_.writeHeader(status);
}

http::asio::awaitable<http::WriteResult> responseRecorder::write(std::string_view data) {
    http::WriteResult result = co_await wrapped_.write(data);
    bytes_ += static_cast<std::int64_t>(result.written);
    co_return result;
}

http::asio::awaitable<http::FileWriteResult> responseRecorder::writeFile(platform::ReadableFile& file,
                                                                         std::int64_t offset, std::int64_t length) {
    http::FileWriteResult result = co_await wrapped_.writeFile(file, offset, length);
    // The wrapped writer sends the file without going through write() above, so these bytes are
    // counted once.
    bytes_ += result.written;
    co_return result;
}

}  // namespace endpoints
