#include "http/connection.hpp"

#include <atomic>
#include <boost/asio/post.hpp>

#include "http/connection_loop.hpp"

namespace http {

namespace connection_detail {

std::string stallText(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    const std::string amount = count % 1000 == 0 ? std::to_string(count / 1000) + "s" : std::to_string(count) + "ms";
    return "the client took no bytes of the reply for " + amount;
}

namespace {
std::atomic<bool> copyFiles{false};
}

bool fileSendUnavailable() { return copyFiles.load(std::memory_order_relaxed); }

void noteFileSendUnavailable(const text::Error& why) {
    if (!copyFiles.exchange(true, std::memory_order_relaxed))
        logging::serverLine("http: files are copied to connections from now on: " + why.message());
}

}  // namespace connection_detail

void ConnectionControl::evict() {
    asio::post(home, [self = shared_from_this()] {
        self->evicted = true;
        self->timer.cancel();
    });
}

// Marks a connection ended however its frame goes, so the accept loop stops
// counting it. Not file-local: a coroutine frame with a field of a type
// without linkage draws -Wsubobject-linkage once the file is compiled as part
// of a batch.
struct ConnectionEndMark {
    ConnectionControl& control;
    ~ConnectionEndMark() { control.ended = true; }
};

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler, const ServerLimits& limits,
                                      std::shared_ptr<ConnectionControl> control) {
    ConnectionEndMark endMark{*control};
    co_await serveStream(socket, handler, limits, *control);
}

}  // namespace http
