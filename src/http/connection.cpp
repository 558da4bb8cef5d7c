#include "http/connection.hpp"

#include <boost/asio/post.hpp>

#include "http/connection_loop.hpp"

namespace http {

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
