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

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler, const ServerLimits& limits,
                                      std::shared_ptr<ConnectionControl> control) {
    // Marks the connection ended however its frame goes, so the accept loop
    // stops counting it.
    struct EndMark {
        ConnectionControl& control;
        ~EndMark() { control.ended = true; }
    } endMark{*control};
    co_await serveStream(socket, handler, limits, *control);
}

}  // namespace http
