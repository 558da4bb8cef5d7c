#pragma once
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "http/response_writer.hpp"

namespace http {

inline constexpr std::size_t maxHeaderBytes = 1048576 + 4096;
// Bodies are read and dropped up to this size so that the next request on
// the connection parses; a larger body ends the connection instead.
inline constexpr std::size_t maxDrainedBody = 256 * 1024;
// What a client may send while a reply watches for its leaving (an event
// stream): it has no cause to send anything, so more than this counts as
// leaving.
inline constexpr std::size_t maxWatchedInput = 256 * 1024;

// What one client may hold of the server. The defaults are the production
// values; tests run a real server with shorter ones.
struct ServerLimits {
    // A request head must be complete this long after its first byte.
    std::chrono::milliseconds headTimeout{30'000};
    // A connection waiting for the first byte of a request is closed after this.
    std::chrono::milliseconds idleTimeout{120'000};
    // A reply whose bytes have not advanced for this long while the server
    // waits to write them ends its connection. Time the reply spends on
    // anything but a socket write (an action waiting on the plugin) is not
    // counted.
    std::chrono::milliseconds sendStallTimeout{60'000};
    // Connections at once; beyond that the longest-waiting one without a
    // request in progress makes room, or a reply stalled at least
    // stalledEviction in the same order.
    std::size_t maxConnections = 1000;
    std::chrono::milliseconds stalledEviction{10'000};
    // After a reply that closes: how long, and how much, the server still reads.
    std::chrono::milliseconds lingerTime{500};
    std::size_t lingerBytes = 256 * 1024;
    // Descriptors kept back from connections for the readiness file and the
    // IPC files (each connection is counted with room for one served file).
    std::size_t reservedDescriptors = 64;
};

// What the accept loop and one connection share. The atomics may be read
// from any thread; the rest belongs to the connection's own thread.
class ConnectionControl : public std::enable_shared_from_this<ConnectionControl> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t busy = INT64_MAX;
    static constexpr std::int64_t notSending = INT64_MAX;

    explicit ConnectionControl(asio::any_io_executor home)
        : home(std::move(home)), waitingSince(Clock::now().time_since_epoch().count()), timer(this->home) {}

    // Asks the connection to close, deciding on its own thread, where its
    // state is current: it closes at once when it is waiting for a request,
    // or when its reply has taken no bytes since stalledBefore (steady-clock
    // ticks); a connection that has begun a request since it was chosen
    // stays. Completes with whether it closes. Any thread.
    asio::awaitable<bool> evict(std::int64_t stalledBefore);

    // The event loop the connection runs on.
    const asio::any_io_executor home;
    // Steady-clock ticks since the connection began waiting for a request,
    // or busy while one is in progress.
    std::atomic<std::int64_t> waitingSince;
    // Steady-clock ticks since the reply last advanced while the connection
    // is inside a socket write, or notSending.
    std::atomic<std::int64_t> sendStalledSince{notSending};
    std::atomic<bool> ended{false};
    // The connection became a WebSocket: at the cap it makes room only
    // after every idle HTTP connection.
    std::atomic<bool> upgraded{false};
    bool evictionAsked = false;  // the accept loop's own mark

    // On the connection's own thread only.
    asio::steady_timer timer;  // wakes the watchdog
    // max while a request is in progress and not inside a socket write
    Clock::time_point deadline = Clock::time_point::max();
    bool evicted = false;         // no further request
    // A WebSocket's: rung (cancelled) to have it sent a close frame when it
    // is evicted while quiet; null on any other connection.
    asio::steady_timer* evictionBell = nullptr;
    // Once the bell has rung: the stream closes by then whatever happened.
    Clock::time_point closeBy = Clock::time_point::max();
    bool evictedStalled = false;  // evicted in a stalled socket write
    bool expired = false;         // the watchdog closed the stream

    // Whether an eviction closes the connection now: it is waiting for a
    // request, or in a socket write of the reply evicted as stalled. A
    // request that began before the eviction took effect runs to its end.
    bool evictedNow() const {
        if (!evicted) return false;
        if (waitingSince.load(std::memory_order_relaxed) != busy) return true;
        return evictedStalled && sendStalledSince.load(std::memory_order_relaxed) != notSending;
    }

private:
    // evict's decision, on the connection's thread.
    static asio::awaitable<bool> decideEviction(std::shared_ptr<ConnectionControl> self, std::int64_t stalledBefore);

public:
    // The connection waits for the client until the deadline.
    void waitUntil(Clock::time_point d) {
        if (waitingSince.load(std::memory_order_relaxed) == busy)
            waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        deadline = d;
        if (d < timer.expiry()) timer.expires_at(d);
    }
    // Inside a socket write, the reply has just advanced (or the write
    // begins): it may stall for the limit from now.
    void sendAdvanced(Clock::duration limit) {
        const Clock::time_point now = Clock::now();
        sendStalledSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        deadline = now + limit;
        if (deadline < timer.expiry()) timer.expires_at(deadline);
    }
    // The socket write is over; the request goes on without a deadline.
    void sendEnded() {
        sendStalledSince.store(notSending, std::memory_order_relaxed);
        deadline = Clock::time_point::max();
    }
    // A WebSocket with nothing under way: evicted as a connection waiting
    // for a request would be, but without a deadline of its own.
    void socketQuiet() {
        if (waitingSince.load(std::memory_order_relaxed) == busy)
            waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A WebSocket with work under way: not to be evicted; a send's deadline stays.
    void socketBusy() { waitingSince.store(busy, std::memory_order_relaxed); }
    // A request is in progress: no deadline, not to be evicted.
    void startRequest() {
        waitingSince.store(busy, std::memory_order_relaxed);
        deadline = Clock::time_point::max();
    }
};

// Answers a connection the server has no room for with 503 and closes it,
// lingering as after any reply that closes.
asio::awaitable<void> refuseConnection(asio::ip::tcp::socket socket, const ServerLimits& limits, std::size_t cap);

// Serves the requests of one connection, one after another, until the
// client, a reply, a time limit or an eviction ends it.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler, const ServerLimits& limits,
                                      std::shared_ptr<ConnectionControl> control);

}  // namespace http
