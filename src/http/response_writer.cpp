/*
 * Composes plain-text error replies in the order a ResponseWriter needs: header fields, then the
 * status that fixes them, then the body.
 */
#include "http/response_writer.hpp"

#include <string>

namespace http {

asio::awaitable<void> plainTextError(ResponseWriter& w, int status, std::string_view message) {
    Headers& h = w.header();
    // A length meant for another body would not fit this message.
    h.erase("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body += '\n';
    (void)co_await w.write(body);  // the server closes a connection whose write failed
}

asio::awaitable<void> notFound(ResponseWriter& w) { co_await plainTextError(w, 404, "404 page not found"); }

}  // namespace http
