#include "endpoints/routes.hpp"

#include <memory>
#include <utility>

#include "endpoints/action.hpp"
#include "endpoints/cache_control.hpp"
#include "endpoints/embedding.hpp"
#include "endpoints/events.hpp"
#include "endpoints/focus.hpp"
#include "endpoints/socket.hpp"
#include "endpoints/static_files.hpp"
#include "endpoints/status.hpp"
#include "endpoints/thumbs.hpp"
#include "http/loopback_guard.hpp"
#include "http/router.hpp"

namespace endpoints {

http::Handler routeTable(RouteSettings settings) {
    auto router = std::make_shared<http::Router>();
    router->handle("/", cacheControlMiddleware(framedBySameOriginOnly(staticFileHandler(settings.webRoot))));
    // The router outlives every request, so the handlers may lend out the
    // directory each lambda keeps.
    router->handle("/status", [files = ipc::PluginFiles(settings.ipcDir)](http::ResponseWriter& w, const http::Request& r) {
        return handleStatus(w, r, files);
    });
    // /events and the socket share one status reader, /action and the
    // socket one poller: the socket runs the same paths.
    const std::shared_ptr<ipc::StatusWatcher> watcher =
        settings.statusWatcher ? settings.statusWatcher : ipc::StatusWatcher::make(settings.ipcDir);
    const std::shared_ptr<ipc::ResponsePoller> poller =
        ipc::ResponsePoller::make(settings.ipcDir, settings.actionTiming, settings.maxWaitingActions);
    router->handle("/events", eventsHandler(watcher), http::RouteEffect::holdsConnection);
    router->handle("/action", actionHandler(poller), http::RouteEffect::changesState);
    // Takes actions: the acting-route rule applies to its handshake, which a
    // page of any site could otherwise open (browsers apply no CORS to it).
    router->handle("/socket", socketHandler({watcher, poller, settings.ipcDir}, settings.socketLimits),
                   http::RouteEffect::changesState);
    router->handle(
        "/focus-lr",
        [dir = settings.ipcDir](http::ResponseWriter& w, const http::Request& r) { return handleFocusLr(w, r, dir); },
        http::RouteEffect::changesState);
    router->handle("/thumbs/",
                   embeddedBySameOriginOnly(inertDocuments(
                       stripPrefix("/thumbs/", loggingThumbHandler(staticFileHandler(settings.thumbsDir))))),
                   http::RouteEffect::servesPrivateFiles);
    return http::loopbackGuard(std::move(router));
}

}  // namespace endpoints
