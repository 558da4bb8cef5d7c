#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "text/place.hpp"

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

std::size_t connectionCap(const ServerLimits& limits, std::uint64_t descriptorLimit) {
    const std::uint64_t spare =
        descriptorLimit > limits.reservedDescriptors ? descriptorLimit - limits.reservedDescriptors : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(limits.maxConnections, spare / 2)));
}

namespace {

std::vector<std::unique_ptr<asio::io_context>> makeLoops() {
    // One thread per usable processor: more threads than processors only
    // trade places on a core and stretch the slowest replies.
    const unsigned count = std::min(platform::usableProcessorCount(), 4u);
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // The hint 1 tells each loop that one thread runs it.
    for (unsigned i = 0; i < std::max(count, 1u); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
}

}  // namespace

Server::Server(Handler handler, ServerLimits limits)
    : loops_(makeLoops()), acceptor_(*loops_.front()), handler_(std::move(handler)), limits_(limits) {}

asio::io_context& Server::nextLoop() {
    asio::io_context& loop = *loops_[nextLoop_];
    nextLoop_ = (nextLoop_ + 1) % loops_.size();
    return loop;
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void Server::stop() {
    for (auto& loop : loops_) loop->stop();
}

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

// At the cap, the connection that has waited longest without a request in
// progress, or whose reply has stalled longest (for stalledEviction or
// more), is closed to make room for the new one. False when every
// connection is busy: the new one cannot be taken now.
asio::awaitable<bool> Server::makeRoom(Registry& live, std::size_t cap) {
    if (live.size() < cap) co_return true;
    const auto stallNeeded = std::chrono::duration_cast<ConnectionControl::Clock::duration>(limits_.stalledEviction);
    for (;;) {
        std::erase_if(live, [](const auto& c) { return c->ended.load(std::memory_order_relaxed); });
        const std::int64_t stalledBefore = (ConnectionControl::Clock::now() - stallNeeded).time_since_epoch().count();
        std::size_t counted = 0;
        ConnectionControl* victim = nullptr;
        // A quiet WebSocket is a tab's live view: it goes after every idle
        // connection and stalled reply.
        std::pair<bool, std::int64_t> oldest{true, ConnectionControl::busy};
        for (const auto& c : live) {
            if (c->evictionAsked) continue;
            ++counted;
            std::int64_t since = c->waitingSince.load(std::memory_order_relaxed);
            const bool quietSocket = since != ConnectionControl::busy && c->upgraded.load(std::memory_order_relaxed);
            if (since == ConnectionControl::busy) {
                const std::int64_t stalled = c->sendStalledSince.load(std::memory_order_relaxed);
                if (stalled <= stalledBefore) since = stalled;
            }
            if (since != ConnectionControl::busy && std::pair(quietSocket, since) < oldest) {
                oldest = {quietSocket, since};
                victim = c.get();
            }
        }
        if (counted < cap) co_return true;
        if (victim) {
            victim->evictionAsked = true;
            if (co_await victim->evict(stalledBefore)) co_return true;
            // It began a request after it was chosen: it stays, and the
            // choice is made again.
            victim->evictionAsked = false;
            continue;
        }
        // Every connection has a request in progress, and a reply may take
        // a minute: the new one is told so at once rather than left waiting.
        co_return false;
    }
}

void Server::refuse(asio::ip::tcp::socket socket, std::size_t cap) {
    constexpr std::size_t maxRefusing = 16;
    auto place = std::make_shared<text::Place>(refusing_, maxRefusing);
    if (!place->held()) return;  // the socket closes here
    logging::logf("[helper] connection refused: too many connections (at most %d)", static_cast<std::int64_t>(cap));
    const asio::any_io_executor home = socket.get_executor();
    asio::co_spawn(home, refuseConnection(std::move(socket), limits_, cap),
                   [place](const std::exception_ptr&) { place->release(); });
}

asio::awaitable<text::Error> Server::acceptLoop() {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::size_t cap = connectionCap(limits_, platform::openFileLimit());
    Registry live;
    for (;;) {
        const asio::any_io_executor home = nextLoop().get_executor();
        auto [ec, socket] = co_await acceptor_.async_accept(home, useTuple);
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
        if (!co_await makeRoom(live, cap)) {
            refuse(std::move(socket), cap);
            continue;
        }
        auto control = std::make_shared<ConnectionControl>(home);
        live.push_back(control);
        asio::co_spawn(home, serveConnection(std::move(socket), handler_, limits_, std::move(control)),
                       asio::detached);
    }
}

// An exception that escapes a handler ends the connection it belongs to
// (its frame is destroyed with the handler); this thread goes on serving.
void Server::runContained(asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            logging::serverLine(std::string("http: panic serving connection: ") + e.what());
        } catch (...) {
            logging::serverLine("http: panic serving connection: unknown exception");
        }
    }
}

text::Error Server::serve() {
    text::Error result;
    asio::co_spawn(*loops_.front(), acceptLoop(), [&](std::exception_ptr thrown, text::Error error) {
        result = thrown ? text::errorFromException("accept loop", thrown) : std::move(error);
        stop();
    });
    // The other loops wait for connections until stop(), not only while
    // they have some.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        keepRunning.push_back(asio::make_work_guard(*loops_[i]));
        pool.emplace_back([this, i] { runContained(*loops_[i]); });
    }
    runContained(*loops_.front());
    for (auto& t : pool) t.join();
    return result;
}

}  // namespace http
