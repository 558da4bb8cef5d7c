#include "endpoints/routes.hpp"

#include <memory>
#include <utility>

#include "endpoints/action.hpp"
#include "endpoints/cache_control.hpp"
#include "endpoints/embedding.hpp"
#include "endpoints/events.hpp"
#include "endpoints/focus.hpp"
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
    router->handle("/status", [dir = settings.ipcDir](http::ResponseWriter& w, const http::Request& r) {
        return handleStatus(w, r, dir);
    });
    router->handle("/events",
                   eventsHandler(settings.statusWatcher ? settings.statusWatcher : ipc::StatusWatcher::make(settings.ipcDir)),
                   http::RouteEffect::holdsConnection);
    router->handle("/action", actionHandler(ipc::ResponsePoller::make(settings.ipcDir, settings.actionTiming)),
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
