#pragma once
// Picks one handler per request: exact patterns first, then the longest
// subtree pattern (one that ends in "/"), after the clean-path and
// trailing-slash redirects.
#include <map>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

// What a route's handler does, for the loopback guard: a route that changes
// something outside the server takes requests of its own origin only; one
// that serves the user's private files to be embedded (an <img> shows
// another site their pixels, and whether a name exists) takes no subresource
// requests of other sites.
enum class RouteEffect { readsOnly, servesPrivateFiles, changesState };

struct RouteDecision {
    enum class Kind { handler, redirect, notFound, badStarTarget } kind = Kind::notFound;
    std::string pattern;   // the matched pattern, for Kind::handler
    std::string location;  // for Kind::redirect
    RouteEffect effect = RouteEffect::readsOnly;  // the matched route's, for Kind::handler
};

class Router {
public:
    // A pattern ending in "/" is a subtree, any other an exact path.
    void handle(std::string pattern, Handler handler, RouteEffect effect = RouteEffect::readsOnly);

    RouteDecision decide(const Request& request) const;
    // Carries out a decision made by decide for this request.
    asio::awaitable<void> serve(ResponseWriter& w, const Request& request, const RouteDecision& decision) const;

private:
    struct Route {
        Handler handler;
        RouteEffect effect;
    };
    bool registered(std::string_view path) const { return routes_.contains(std::string(path)); }
    std::map<std::string, Route> routes_;
};

}  // namespace http
