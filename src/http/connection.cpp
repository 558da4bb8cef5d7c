#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http/response_framer.hpp"
#include "http/url.hpp"
#include "log/log.hpp"

namespace http {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
using Parser = beast::http::request_parser<beast::http::buffer_body>;

class SocketSink final : public ByteSink {
public:
    explicit SocketSink(tcp::socket& socket) : socket_(socket) {}
    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await asio::async_write(socket_, buffers, useTuple);
        if (ec) co_return text::Error("write tcp: " + ec.message());
        co_return text::Error();
    }

private:
    tcp::socket& socket_;
};

// A request the server answers itself, before any route is consulted.
struct ProtocolError {
    int status;
    std::string body;
};

ProtocolError protocolErrorFor(const boost::system::error_code& ec) {
    if (ec == beast::http::error::header_limit) return {431, "431 Request Header Fields Too Large"};
    if (ec == beast::http::error::bad_version) return {505, "505 HTTP Version Not Supported: unsupported protocol version"};
    if (ec == beast::http::error::bad_transfer_encoding)
        return {501, "501 Not Implemented: unsupported transfer encoding"};
    if (ec == beast::http::error::bad_content_length) return {400, "400 Bad Request: bad Content-Length"};
    if (ec == beast::http::error::bad_chunk || ec == beast::http::error::bad_chunk_extension)
        return {400, "400 Bad Request: bad chunked encoding"};
    return {400, "400 Bad Request"};
}

// Splits the request-target into path and query; nothing when it cannot be a
// target this server understands.
std::optional<ProtocolError> parseTarget(Request& r) {
    std::string_view target = r.target;
    if (target == "*") {
        r.path = "*";
        return std::nullopt;
    }
    std::string_view rawPath;
    if (target.starts_with('/')) {
        rawPath = target;
    } else if (const auto scheme = target.find("://"); scheme != std::string_view::npos && scheme > 0) {
        const std::string_view rest = target.substr(scheme + 3);
        const auto pathStart = rest.find_first_of("/?");
        rawPath = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    } else if (r.method == "CONNECT") {
        return std::nullopt;  // authority form: no path
    } else {
        return ProtocolError{400, "400 Bad Request: invalid request target"};
    }
    if (const auto q = rawPath.find('?'); q != std::string_view::npos) {
        r.rawQuery = std::string(rawPath.substr(q + 1));
        r.hasQuery = true;
        rawPath = rawPath.substr(0, q);
    }
    if (const auto hash = rawPath.find('#'); hash != std::string_view::npos) rawPath = rawPath.substr(0, hash);
    auto decoded = unescapePath(rawPath);
    if (!decoded) return ProtocolError{400, "400 Bad Request: invalid URL escape"};
    r.path = std::move(*decoded);
    if (escapePath(r.path) != rawPath) r.rawPath = std::string(rawPath);
    return std::nullopt;
}

Request buildRequest(const Parser& parser) {
    const auto& msg = parser.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version() == 10 ? 10 : 11;
    for (const auto& field : msg) r.headers.add(field.name_string(), field.value());
    return r;
}

asio::awaitable<void> answerProtocolError(tcp::socket& socket, const ProtocolError& e) {
    SocketSink sink(socket);
    ResponseFramer framer(sink, RequestFacts{false, 11, false});
    framer.header().set("Content-Type", "text/plain; charset=utf-8");
    framer.header().set("Connection", "close");
    framer.writeHeader(e.status);
    co_await framer.write(e.body);
    co_await framer.finish();
}

// Reads and drops the rest of a request body; false when the connection
// cannot be reused (an error, or a body beyond the drain limit).
asio::awaitable<bool> drainBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, std::size_t limit) {
    char scratch[16384];
    std::size_t total = 0;
    while (!parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        auto [ec, n] = co_await beast::http::async_read_some(socket, buffer, parser, useTuple);
        if (ec == beast::http::error::need_buffer) ec = {};
        if (ec) co_return false;
        total += sizeof scratch - parser.get().body().size;
        if (total > limit) co_return false;
    }
    co_return true;
}

// Closes after the reply has been sent: stop sending, then read what the
// client still sends for a moment, so that unread input does not reset the
// connection before the client has read the reply.
asio::awaitable<void> lingeringClose(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(socket->get_executor());
    timer.expires_after(500ms);
    timer.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](boost::system::error_code waitError) {
        if (auto s = weak.lock(); s && !waitError) {
            boost::system::error_code ignored;
            s->cancel(ignored);
        }
    });
    char scratch[16384];
    for (;;) {
        auto [readError, n] = co_await socket->async_read_some(asio::buffer(scratch), useTuple);
        if (readError) break;
    }
    timer.cancel();
    socket->close(ec);
}

asio::awaitable<void> serveRequests(const std::shared_ptr<tcp::socket>& socketPtr, const Handler& handler) {
    tcp::socket& socket = *socketPtr;
    beast::flat_buffer buffer;
    SocketSink sink(socket);
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
        parser.body_limit(boost::none);
        auto [ec, n] = co_await beast::http::async_read_header(socket, buffer, parser, useTuple);
        if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
            ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            co_await answerProtocolError(socket, protocolErrorFor(ec));
            co_await lingeringClose(socketPtr);
            co_return;
        }

        Request request = buildRequest(parser);
        std::optional<ProtocolError> refused;
        if (parser.get().version() / 10 != 1) {
            refused = ProtocolError{505, "505 HTTP Version Not Supported: unsupported protocol version"};
        } else if (const auto hosts = request.headers.values("Host"); hosts.size() > 1) {
            refused = ProtocolError{400, "400 Bad Request: too many Host headers"};
        } else if (hosts.empty() && request.version == 11) {
            refused = ProtocolError{400, "400 Bad Request: missing required Host header"};
        } else if (const auto expect = request.headers.get("Expect");
                   !expect.empty() && !(request.version == 11 && expect == "100-continue")) {
            refused = ProtocolError{417, "417 Expectation Failed"};
        } else {
            refused = parseTarget(request);
        }
        if (refused) {
            co_await answerProtocolError(socket, *refused);
            co_await lingeringClose(socketPtr);
            co_return;
        }

        // The client waits for "100 Continue" before sending such a body; no
        // handler reads bodies, so none is asked for and the connection ends
        // after the reply instead.
        const bool bodyWithheld = request.headers.get("Expect") == "100-continue" && !parser.is_done();
        ResponseFramer framer(sink, RequestFacts{request.method == "HEAD", request.version,
                                                 parser.get().keep_alive() && !bodyWithheld});
        if (request.target == "*" && request.method == "OPTIONS") {
            framer.header().set("Content-Length", "0");
            framer.writeHeader(200);
        } else {
            co_await handler(framer, request);
        }
        co_await framer.finish();
        if (!framer.keepConnection()) {
            co_await lingeringClose(socketPtr);
            co_return;
        }
        if (!co_await drainBody(socket, buffer, parser, maxDrainedBody)) {
            co_await lingeringClose(socketPtr);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler) {
    auto socketPtr = std::make_shared<tcp::socket>(std::move(socket));
    try {
        co_await serveRequests(socketPtr, handler);
    } catch (const std::exception& e) {
        // Nothing a handler does should throw; if it does, this connection
        // ends and the server goes on.
        logging::serverLine(std::string("http: panic serving connection: ") + e.what());
    }
    boost::system::error_code ignored;
    socketPtr->close(ignored);
}

}  // namespace http
