#pragma once
// Picks one handler per request: exact patterns first, then the longest
// subtree pattern (one that ends in "/"), after the clean-path and
// trailing-slash redirects.
#include <map>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

// Which requests a route takes, for the loopback guard (beyond its Host
// check, which every request passes). Each names what the web UI itself
// sends there; the rest is refused:
// - readsOnly: anything (the UI's files, /status: they hold no connection
//   and act on nothing);
// - servesPrivateFiles: the UI's own pages and the user's typed address,
//   never another site (an <img> would show it the pixels, and whether a
//   name exists) nor a prefetch;
// - holdsConnection: the same, for a reply that holds one of the browser's
//   few connections per host for as long as it lasts;
// - changesState: the UI's own pages only, never a prefetch.
enum class RouteEffect { readsOnly, servesPrivateFiles, holdsConnection, changesState };

struct RouteDecision {
    enum class Kind { handler, redirect, notFound, badStarTarget } kind = Kind::notFound;
    std::string_view pattern;  // the matched pattern, for Kind::handler (the router's own text)
    std::string location;      // for Kind::redirect
    RouteEffect effect = RouteEffect::readsOnly;  // the matched route's, for Kind::handler
    const Handler* handler = nullptr;             // the matched route's, for Kind::handler
};

class Router {
public:
    // A pattern ending in "/" is a subtree, any other an exact path.
    void handle(std::string pattern, Handler handler, RouteEffect effect = RouteEffect::readsOnly);

    RouteDecision decide(const Request& request) const;
    // Carries out a decision made by decide for this request; the decision
    // need not outlive the call.
    asio::awaitable<void> serve(ResponseWriter& w, const Request& request, const RouteDecision& decision) const;

private:
    struct Route {
        Handler handler;
        RouteEffect effect;
    };
    RouteDecision handlerDecision(std::map<std::string, Route, std::less<>>::const_iterator at) const {
        return {RouteDecision::Kind::handler, at->first, {}, at->second.effect, &at->second.handler};
    }
    std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace http
