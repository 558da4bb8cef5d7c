#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace http {

namespace {

using namespace std::chrono_literals;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

std::string durationText(std::chrono::milliseconds d) {
    return d >= 1s ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

}  // namespace

Server::Server(Handler handler) : acceptor_(io_), handler_(std::move(handler)) {}

text::Error Server::listen(std::int64_t port) {
    address_ = "127.0.0.1:" + std::to_string(port);
    const auto fail = [&](const std::string& reason) { return text::Error("listen tcp " + address_ + ": " + reason); };
    if (port < 0 || port > 65535) return fail("invalid port");

    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    boost::system::error_code ec;
    // Opened by hand: the convenience constructor would set SO_REUSEADDR,
    // which on Windows lets a second process take the same port.
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail(ec.message());
    if (text::Error e = platform::prepareListeningSocket(acceptor_.native_handle())) return fail(e.message());
    if (acceptor_.bind(endpoint, ec); ec) return fail(ec.message());
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
    return {};
}

asio::awaitable<text::Error> Server::acceptLoop() {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(io_);
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
        if (ec) {
            if (!isTemporaryAcceptError(ec)) co_return text::Error("accept tcp " + address_ + ": " + ec.message());
            delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
            logging::serverLine("http: Accept error: " + ec.message() + "; retrying in " + durationText(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(useTuple);
            continue;
        }
        delay = 0ms;
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        asio::co_spawn(io_, serveConnection(std::move(socket), handler_), asio::detached);
    }
}

text::Error Server::serve() {
    text::Error result;
    asio::co_spawn(io_, acceptLoop(), [&](std::exception_ptr, text::Error error) {
        result = std::move(error);
        io_.stop();
    });
    // One thread per usable processor: more threads than processors only
    // trade places on a core and stretch the slowest replies.
    const unsigned poolSize = std::min(platform::usableProcessorCount(), 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < poolSize; ++i) pool.emplace_back([this] { io_.run(); });
    io_.run();
    for (auto& t : pool) t.join();
    return result;
}

}  // namespace http
