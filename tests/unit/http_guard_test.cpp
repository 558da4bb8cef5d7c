/*
 * Checks the guard that decides, from a request's headers and the effect of its route, whether the
 * request may pass. isLoopbackHost() is tested on bare Host values, guardVerdictFor() on whole
 * GuardInputs. inputFor() builds those from a Shape, with a Host that passes, and the later tests
 * change one field at a time, so that a changed verdict can be put down to that field.
 */
#include "http/loopback_guard.hpp"

#include <gtest/gtest.h>


namespace {

using V = http::GuardVerdict;
using E = http::RouteEffect;

TEST(LoopbackGuard, HostNames) {
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"localhost", true},        {"LocalHost:9417", true},     {"localhost.", true},
        {"localhost.:80", true},    {"127.0.0.1", true},          {"127.0.0.1:9417", true},
        {"[::1]", true},            {"[::1]:9417", true},         {"127.0.0.1:123456", false},
        {"127.0.0.1:", false},      {"evil.example", false},      {"localhost.evil.example", false},
        {"127.0.0.2", false},       {"[::2]", false},             {"", false},
        {"127.0.0.1:94a7", false},  {"localhost:9417:1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::isLoopbackHost(c.host), c.allowed) << c.host;
}

// The request shapes a browser sends, and who else sends them.
struct Shape {
    const char* name;
    const char* site = nullptr;     // Sec-Fetch-Site, nullptr: not sent
    const char* origin = nullptr;   // Origin
    const char* referer = nullptr;  // Referer
    const char* purpose = nullptr;  // Sec-Purpose
};

http::GuardInput inputFor(const Shape& s, E effect) {
    // A header not sent and one sent empty must stay apart: an empty Sec-Fetch-Site is refused,
    // while a missing one leaves the decision to Origin and Referer.
    const auto header = [](const char* v) { return v ? http::SeenHeader{v, 1} : http::SeenHeader{}; };
    // The Origins and Referers in the tables count as own or foreign by comparison with this host
    // and port, so a change here has to be made there too.
    return http::GuardInput{.host = {"127.0.0.1:9417", 1},
                            .origin = header(s.origin),
                            .referer = header(s.referer),
                            .secFetchSite = header(s.site),
                            .secPurpose = header(s.purpose),
                            .purpose = {},
                            .effect = effect};
}

// Expected verdicts per route kind: acting (action, focus, the socket),
// connection-holding (the event stream), private files (thumbnails). Every
// shape passes a route that only reads.
TEST(LoopbackGuard, EachRouteTakesWhatItsUiSends) {
    constexpr bool A = true, R = false;  // allowed, refused
    struct Case {
        Shape shape;
        // With Sec-Fetch-Site present, "same-origin" passes everywhere and "none" everywhere but
        // on acting routes. Without it, an Origin or Referer that was sent must be the UI's own,
        // and one foreign value is enough to refuse. A prefetch is refused whatever else it says.
        // The hosts ending in 94170 and 9417.evil.test begin like the real one, so a mere prefix
        // match would let them in.
        bool acts, holdsConnection, privateFiles;
    } cases[] = {
        {{"the UI's own fetch", "same-origin"}, A, A, A},
        {{"the UI's fetch with its Origin", "same-origin", "http://127.0.0.1:9417"}, A, A, A},
        {{"typed address or bookmark", "none"}, R, A, A},
        {{"prefetch on another site's word", "none", nullptr, nullptr, "prefetch"}, R, R, R},
        {{"prerender", "none", nullptr, nullptr, "prefetch;prerender"}, R, R, R},
        {{"the UI's own prefetch", "same-origin", nullptr, nullptr, "prefetch"}, R, R, R},
        {{"another port of 127.0.0.1", "same-site"}, R, R, R},
        {{"another site", "cross-site"}, R, R, R},
        {{"a value in another case", "Same-Origin"}, R, R, R},
        {{"a value browsers do not send", "something-new"}, R, R, R},
        {{"present but empty", ""}, R, R, R},
        {{"no browser (curl, scripts, the plugin's tools)"}, A, A, A},
        {{"old browser, own Origin", nullptr, "http://127.0.0.1:9417"}, A, A, A},
        {{"old browser, Origin in another case", nullptr, "HTTP://127.0.0.1:9417"}, A, A, A},
        {{"old browser, other Origin", nullptr, "http://evil.example"}, R, R, R},
        {{"old browser, Origin of another port", nullptr, "http://127.0.0.1:8000"}, R, R, R},
        {{"old browser, Origin with a path", nullptr, "http://127.0.0.1:9417/"}, R, R, R},
        {{"old browser, Origin of a longer host", nullptr, "http://127.0.0.1:94170"}, R, R, R},
        {{"opaque Origin", nullptr, "null"}, R, R, R},
        {{"old browser, own Referer", nullptr, nullptr, "http://127.0.0.1:9417/index.html?x#y"}, A, A, A},
        {{"old browser, Referer of the bare origin", nullptr, nullptr, "http://127.0.0.1:9417"}, A, A, A},
        {{"old browser, other Referer", nullptr, nullptr, "http://evil.test/"}, R, R, R},
        {{"Referer of a longer host", nullptr, nullptr, "http://127.0.0.1:9417.evil.test/"}, R, R, R},
        {{"Referer of another scheme", nullptr, nullptr, "https://127.0.0.1:9417/"}, R, R, R},
        {{"own Origin, other Referer", nullptr, "http://127.0.0.1:9417", "http://evil.test/"}, R, R, R},
        {{"prefetch without metadata", nullptr, nullptr, nullptr, "prefetch"}, R, R, R},
    };
    for (const auto& c : cases) {
        const auto verdict = [&](E effect) { return http::guardVerdictFor(inputFor(c.shape, effect)); };
        // refuseHost cannot be expected here, as inputFor() gives each shape a loopback Host.
        const auto expected = [](bool allowed) { return allowed ? V::allow : V::refuseCrossSite; };
        EXPECT_EQ(verdict(E::changesState), expected(c.acts)) << c.shape.name << " on an acting route";
        EXPECT_EQ(verdict(E::holdsConnection), expected(c.holdsConnection)) << c.shape.name << " on the event stream";
        EXPECT_EQ(verdict(E::servesPrivateFiles), expected(c.privateFiles)) << c.shape.name << " on private files";
        EXPECT_EQ(verdict(E::readsOnly), V::allow) << c.shape.name << " on a route that only reads";
    }
}

TEST(LoopbackGuard, RepeatsAndTheOlderPurposeHeaderAreRefused) {
    for (const E effect : {E::changesState, E::holdsConnection, E::servesPrivateFiles}) {
        http::GuardInput in = inputFor({"own", "same-origin", "http://127.0.0.1:9417", "http://127.0.0.1:9417/"}, effect);
        // Shows that the unchanged input passes, so that the refusals below come from the one
        // change made to it.
        ASSERT_EQ(http::guardVerdictFor(in), V::allow);
        // A browser sends each at most once; the first value would pass.
        for (http::SeenHeader http::GuardInput::*h :
             {&http::GuardInput::origin, &http::GuardInput::referer, &http::GuardInput::secFetchSite}) {
            // Only the count changes; the value stays the one that has just passed.
            http::GuardInput twice = in;
            (twice.*h).count = 2;
            EXPECT_EQ(http::guardVerdictFor(twice), V::refuseCrossSite);
        }
        http::GuardInput purpose = in;
        // A field of its own beside secPurpose, which stays unset here: either header alone is
        // enough to refuse.
        purpose.purpose = {"prefetch", 1};
        EXPECT_EQ(http::guardVerdictFor(purpose), V::refuseCrossSite);
    }
}

TEST(LoopbackGuard, HostComesFirst) {
    // A route that only reads accepts every shape in the table above, so the refusal can only come
    // from the Host.
    http::GuardInput in = inputFor({"own", "same-origin"}, E::readsOnly);
    in.host = {"evil.example", 1};
    EXPECT_EQ(http::guardVerdictFor(in), V::refuseHost);
    in.effect = E::changesState;
    EXPECT_EQ(http::guardVerdictFor(in), V::refuseHost);
    // HTTP/1.0 without Host: an Origin cannot be of the same origin.
    in = inputFor({"old browser", nullptr, "http://127.0.0.1:9417"}, E::changesState);
    // A missing Host is not refused as a wrong one, although isLoopbackHost("") is false. It
    // leaves the Origin nothing to match, hence the cross-site verdict; with the Origin gone as
    // well, the request passes like one from a script.
    in.host = {};
    EXPECT_EQ(http::guardVerdictFor(in), V::refuseCrossSite);
    in.origin = {};
    EXPECT_EQ(http::guardVerdictFor(in), V::allow);
}

}  // namespace
