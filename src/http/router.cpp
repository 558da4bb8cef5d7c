#include "http/router.hpp"

#include "http/url.hpp"

namespace http {

void Router::handle(std::string pattern, Handler handler, RouteEffect effect) {
    routes_[std::move(pattern)] = Route{std::move(handler), effect};
}

RouteDecision Router::decide(const Request& request) const {
    if (request.target == "*") return {RouteDecision::Kind::badStarTarget, {}, {}};
    const bool isConnect = request.method == "CONNECT";
    const std::string path = isConnect ? request.path : cleanRoutePath(request.path);
    const auto withQuery = [&](std::string target) {
        target = escapePath(target);
        if (!request.rawQuery.empty()) target += "?" + request.rawQuery;
        return target;
    };

    const auto exact = routes_.find(path);
    if (!path.empty() && exact == routes_.end() && routes_.contains(path + "/"))
        return {RouteDecision::Kind::redirect, {}, withQuery(path + "/")};
    if (!isConnect && path != request.path) return {RouteDecision::Kind::redirect, {}, withQuery(path)};
    if (exact != routes_.end() && !path.ends_with('/')) return handlerDecision(exact);

    // Longest subtree pattern that is a prefix of the path.
    auto best = routes_.end();
    for (auto at = routes_.begin(); at != routes_.end(); ++at) {
        const std::string& pattern = at->first;
        if (pattern.ends_with('/') && path.starts_with(pattern) &&
            (best == routes_.end() || pattern.size() > best->first.size()))
            best = at;
    }
    if (best != routes_.end()) return handlerDecision(best);
    return {RouteDecision::Kind::notFound, {}, {}};
}

namespace {

// The 301 reply, with the small HTML body for GET.
asio::awaitable<void> writeRedirect(ResponseWriter& w, const Request& request, const std::string& location) {
    w.header().set("Location", location);
    const bool getOrHead = request.method == "GET" || request.method == "HEAD";
    if (getOrHead) w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (request.method != "GET") co_return;
    (void)co_await w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");  // the server closes a connection whose write failed
}

}  // namespace

namespace {

// Every decision but a handler's: the few replies the router makes itself.
asio::awaitable<void> serveOwnReply(ResponseWriter& w, const Request& request, RouteDecision d) {
    switch (d.kind) {
        case RouteDecision::Kind::badStarTarget:
            // "OPTIONS *" asks about the server as a whole: nothing to say.
            if (request.method == "OPTIONS") {
                w.header().set("Content-Length", "0");
                w.writeHeader(200);
                co_return;
            }
            if (request.version >= 11) w.header().set("Connection", "close");
            w.writeHeader(400);
            co_return;
        case RouteDecision::Kind::redirect:
            co_await writeRedirect(w, request, d.location);
            co_return;
        case RouteDecision::Kind::notFound:
        case RouteDecision::Kind::handler:  // a handler decision without its handler
            co_await notFound(w);
            co_return;
    }
}

}  // namespace

asio::awaitable<void> Router::serve(ResponseWriter& w, const Request& request, const RouteDecision& d) const {
    // The handler's own awaitable: routing adds no coroutine of its own.
    if (d.kind == RouteDecision::Kind::handler && d.handler) return (*d.handler)(w, request);
    return serveOwnReply(w, request, d);
}

}  // namespace http
