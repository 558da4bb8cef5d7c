#pragma once
// HTTP/1.x server on 127.0.0.1: one coroutine per connection on a few
// threads, each thread with its own event loop and a connection staying on
// the thread that took it; persistent connections bounded by the head and
// idle time limits and by a connection cap.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/response_writer.hpp"

namespace http {

// Connections the server takes at once: the configured cap, lowered so
// that each connection can hold its socket and one served file within the
// descriptor limit, with the reserve left over.
std::size_t connectionCap(const ServerLimits& limits, std::uint64_t descriptorLimit);

class Server {
public:
    explicit Server(Handler handler, ServerLimits limits = {});

    // Opens the listening socket on 127.0.0.1:port.
    text::Error listen(std::int64_t port);
    // Serves on the calling thread (plus a few pool threads) until accepting
    // fails with an error that is not temporary, or stop() is called; returns
    // that error (none after stop()).
    text::Error serve();
    // Ends serve(); any thread.
    void stop();

    const std::string& address() const { return address_; }
    // The port bound by listen (the system's choice after listen(0)).
    std::uint16_t port() const;
    // The first event loop, for work that runs beside the connections for
    // as long as serve() does.
    asio::any_io_executor executor() { return loops_.front()->get_executor(); }

private:
    using Registry = std::vector<std::shared_ptr<ConnectionControl>>;
    asio::awaitable<text::Error> acceptLoop();
    asio::awaitable<bool> makeRoom(Registry& live, std::size_t cap);
    void refuse(asio::ip::tcp::socket socket, std::size_t cap);
    void runContained(asio::io_context& loop);

    asio::io_context& nextLoop();

    // Connections being answered 503 at the cap; past a few more, a new one
    // is closed without a word. Before the loops, so it outlives the
    // refusals they may still hold when they go.
    std::atomic<std::size_t> refusing_{0};
    // One event loop per thread: a connection's steps never need a lock or
    // a hand-over between threads. The first loop also accepts.
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::size_t nextLoop_ = 0;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    ServerLimits limits_;
    std::string address_;
};

}  // namespace http
