#pragma once
// A request that asks to become a WebSocket, and how a route takes its
// connection over: the route checks the handshake and claims the upgrade
// without writing a reply; once the route returns, the connection answers
// 101 and hands the open socket to the route's session.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "text/error.hpp"

namespace http {

namespace asio = boost::asio;

// An open WebSocket as a session sees it. Every member runs on the
// connection's own thread.
class MessageSocket {
public:
    virtual ~MessageSocket() = default;

    struct [[nodiscard]] ReadResult {
        std::string data;     // one whole message
        bool binary = false;  // a binary message rather than text
        // The socket is over: the client closed it, went silent, sent a
        // message over the bound, or the connection was closed under it.
        text::Error ended;
    };
    virtual asio::awaitable<ReadResult> read() = 0;
    // Sends one text message; one send at a time.
    virtual asio::awaitable<text::Error> send(std::string_view message) = 0;
    // Whether the session has nothing under way: a quiet socket may be closed
    // to make room at the connection cap, as an idle connection may.
    virtual void setQuiet(bool quiet) = 0;
};

struct WebSocketOptions {
    std::size_t messageLimit = 64 * 1024;  // larger messages close the socket (1009)
    // A ping after half this without a byte from the client; the socket
    // closes after all of it.
    std::chrono::milliseconds silenceLimit{30'000};
};

using WebSocketSession = std::function<asio::awaitable<void>(MessageSocket&)>;

// Set on a request by a connection that can become a WebSocket; null on
// any other.
class WebSocketUpgrade {
public:
    // The route accepts the handshake: it writes no reply, and the session
    // runs once the route has returned.
    void claim(WebSocketSession session, WebSocketOptions options) {
        session_ = std::move(session);
        options_ = options;
    }
    bool claimed() const { return static_cast<bool>(session_); }
    const WebSocketSession& session() const { return session_; }
    const WebSocketOptions& options() const { return options_; }

private:
    WebSocketSession session_;
    WebSocketOptions options_;
};

// Why a handshake is refused: the reply's status, its plain-text message,
// and a header to set (empty name for none).
struct HandshakeRefusal {
    int status = 400;
    std::string message;
    std::string headerName;
    std::string headerValue;
};

// None when the request is a WebSocket opening handshake this server takes
// (RFC 6455, 4.2.1): GET over HTTP/1.1, Connection naming upgrade, Upgrade
// naming websocket, a key of 16 bytes in base64, version 13. A request
// without the upgrade headers gets 426 with "Upgrade: websocket".
std::optional<HandshakeRefusal> checkWebSocketHandshake(const Request& request);

// Whether the comma-separated list holds the token, in any ASCII case.
bool headerListHas(std::string_view list, std::string_view token);

}  // namespace http
