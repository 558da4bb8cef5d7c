#pragma once
// HTTP/1.x server on 127.0.0.1: one coroutine per connection on a small
// thread pool, persistent connections, no time-outs, no connection limit.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "http/response_writer.hpp"

namespace http {

class Server {
public:
    explicit Server(Handler handler);

    // Opens the listening socket on 127.0.0.1:port.
    text::Error listen(std::int64_t port);
    // Serves on the calling thread (plus a few pool threads) until accepting
    // fails with an error that is not temporary; returns that error.
    text::Error serve();

    const std::string& address() const { return address_; }

private:
    asio::awaitable<text::Error> acceptLoop();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    std::string address_;
};

}  // namespace http
