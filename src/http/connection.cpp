/*
 * Runs or refuses one accepted connection and decides evictions. Both ways of handling a socket
 * hold a mark whose destructor sets ended, even when an exception leaves the coroutine. An
 * eviction hops to the connection's executor, sets flags there and wakes the watchdog, which does
 * the closing.
 */
#include "http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection_loop.hpp"

namespace http {

asio::awaitable<bool> ConnectionControl::evict(std::int64_t stalledBefore) {
    // The shared pointer keeps the control alive across the hop even if the connection ends
    // meanwhile, so a control must be owned by a shared_ptr.
    co_return co_await asio::co_spawn(home, decideEviction(shared_from_this(), stalledBefore), asio::use_awaitable);
}

asio::awaitable<bool> ConnectionControl::decideEviction(std::shared_ptr<ConnectionControl> self,
                                                        std::int64_t stalledBefore) {
    if (self->ended.load(std::memory_order_relaxed)) co_return true;
    const bool waiting = self->waitingSince.load(std::memory_order_relaxed) != busy;
    const std::int64_t stalledSince = self->sendStalledSince.load(std::memory_order_relaxed);
    // With stalledBefore 500, a send last advanced at 400 is stalled; one at 600 has moved since
    // and stays.
    const bool stalled = stalledSince != notSending && stalledSince <= stalledBefore;
    if (!waiting && !stalled) co_return false;
    self->evicted = true;
    self->evictedStalled = stalled;
    // Wakes the watchdog's wait, after which it reads both flags through evictedNow.
    self->timer.cancel();
    co_return true;
}

// Marks a connection ended however its frame goes, so the accept loop stops
// counting it. Not file-local: a coroutine frame with a field of a type
// without linkage draws -Wsubobject-linkage once the file is compiled as part
// of a batch.
struct ConnectionEndMark {
    // Borrowed, so a mark is declared after the shared pointer that owns its control and is
    // destroyed first.
    ConnectionControl& control;
    ~ConnectionEndMark() { control.ended = true; }
};

asio::awaitable<void> refuseConnection(asio::ip::tcp::socket socket, const ServerLimits& limits, std::size_t cap) {
    namespace detail = connection_detail;
    auto control = std::make_shared<ConnectionControl>(socket.get_executor());
    ConnectionEndMark endMark{*control};
    StreamSink<asio::ip::tcp::socket> sink(socket, *control, limits);
    // No request has been read, so these facts are fixed: not a HEAD, HTTP/1.1, no keep-alive.
    ResponseFramer framer(sink, RequestFacts{false, 11, false});
    framer.header().set("Retry-After", "1");
    framer.header().set("Connection", "close");
    co_await plainTextError(framer, 503,
                            "503 too many connections (at most " + std::to_string(cap) +
                                ", each with a request under way); retry shortly");
    co_await framer.finish();
    co_await detail::lingeringClose(socket, limits);
}

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler, const ServerLimits& limits,
                                      std::shared_ptr<ConnectionControl> control) {
    ConnectionEndMark endMark{*control};
    co_await serveStream(socket, handler, limits, *control);
}

}  // namespace http
