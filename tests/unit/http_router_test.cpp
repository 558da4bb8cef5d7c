/*
 * Checks which route Router::decide() picks for a request, and when and where it redirects
 * instead. Each case fills in a Request by hand, with path and query already split from the
 * target, and no handler is ever run.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

http::Router routeTable() {
    http::Router r;
    const http::Handler none = [](http::ResponseWriter&, const http::Request&) -> boost::asio::awaitable<void> { co_return; };
    // "/thumbs/" ends in a slash and so takes all paths below it, while "/status" takes only
    // itself. "/" gets what no other pattern takes, such as "/status/" and "/Status".
    for (const char* p : {"/", "/status", "/action", "/focus-lr", "/thumbs/"}) r.handle(p, none);
    return r;
}

TEST(Router, Decisions) {
    using K = http::RouteDecision::Kind;
    struct Case {
        const char* method;
        const char* target;
        const char* path;
        const char* query;
        K kind;
        // A location keeps the query and is percent-encoded, so the raw bytes C3 A9 become %C3%A9.
        // CONNECT paths are not cleaned, so "//status" falls to "/", but the missing slash of
        // "/thumbs" is still added.
        const char* expected;  // pattern or location
    } cases[] = {
        {"GET", "/status", "/status", "", K::handler, "/status"},
        {"POST", "/action?type=x", "/action", "type=x", K::handler, "/action"},
        {"GET", "/status/", "/status/", "", K::handler, "/"},
        {"GET", "/Status", "/Status", "", K::handler, "/"},
        {"GET", "/thumbs/a.jpg", "/thumbs/a.jpg", "", K::handler, "/thumbs/"},
        {"GET", "/thumbs", "/thumbs", "", K::redirect, "/thumbs/"},
        {"GET", "/thumbs?x=1", "/thumbs", "x=1", K::redirect, "/thumbs/?x=1"},
        {"GET", "//status", "//status", "", K::redirect, "/status"},
        {"GET", "/a/../status", "/a/../status", "", K::redirect, "/status"},
        {"GET", "/x/./y?q", "/x/./y", "q", K::redirect, "/x/y?q"},
        {"GET", "/caf\xC3\xA9//", "/caf\xC3\xA9//", "", K::redirect, "/caf%C3%A9/"},
        {"GET", "", "", "", K::redirect, "/"},
        {"GET", "*", "*", "", K::badStarTarget, ""},
        {"CONNECT", "host:443", "", "", K::notFound, ""},
        {"CONNECT", "/thumbs", "/thumbs", "", K::redirect, "/thumbs/"},
        {"CONNECT", "//status", "//status", "", K::handler, "/"},
    };
    const http::Router router = routeTable();
    for (const auto& c : cases) {
        http::Request req;
        req.method = c.method;
        req.target = c.target;
        req.path = c.path;
        req.rawQuery = c.query;
        const auto d = router.decide(req);
        EXPECT_EQ(d.kind, c.kind) << c.method << " " << c.target;
        if (c.kind == K::handler) { EXPECT_EQ(d.pattern, c.expected) << c.target; }
        if (c.kind == K::redirect) { EXPECT_EQ(d.location, c.expected) << c.target; }
    }
}

}  // namespace
