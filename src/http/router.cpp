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

    if (!path.empty() && !registered(path) && registered(path + "/")) return {RouteDecision::Kind::redirect, {}, withQuery(path + "/")};
    if (!isConnect && path != request.path) return {RouteDecision::Kind::redirect, {}, withQuery(path)};
    if (registered(path) && path.ends_with('/') == false)
        return {RouteDecision::Kind::handler, path, {}, routes_.at(path).effect};

    // Longest subtree pattern that is a prefix of the path.
    std::string best;
    for (const auto& [pattern, route] : routes_) {
        if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() > best.size()) best = pattern;
    }
    if (!best.empty()) return {RouteDecision::Kind::handler, best, {}, routes_.at(best).effect};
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

asio::awaitable<void> Router::serve(ResponseWriter& w, const Request& request, const RouteDecision& d) const {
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
            co_await notFound(w);
            co_return;
        case RouteDecision::Kind::handler:
            co_await routes_.at(d.pattern).handler(w, request);
            co_return;
    }
}

}  // namespace http
