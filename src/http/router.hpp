#pragma once
// Picks one handler per request: exact patterns first, then the longest
// subtree pattern (one that ends in "/"), after the clean-path and
// trailing-slash redirects.
#include <map>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

struct RouteDecision {
    enum class Kind { handler, redirect, notFound, badStarTarget } kind = Kind::notFound;
    std::string pattern;   // the matched pattern, for Kind::handler
    std::string location;  // for Kind::redirect
};

class Router {
public:
    // A pattern ending in "/" is a subtree, any other an exact path.
    void handle(std::string pattern, Handler handler);

    RouteDecision decide(const Request& request) const;
    asio::awaitable<void> serve(ResponseWriter& w, const Request& request) const;

private:
    bool registered(std::string_view path) const { return routes_.contains(std::string(path)); }
    std::map<std::string, Handler> routes_;
};

}  // namespace http
