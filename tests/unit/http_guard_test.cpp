#include "http/loopback_guard.hpp"

#include <gtest/gtest.h>

namespace {

using V = http::GuardVerdict;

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

TEST(LoopbackGuard, Verdicts) {
    // host, host present, origin, Origin count, Sec-Fetch-Site, its count, side effects
    struct Case {
        const char* name;
        http::GuardInput in;
        V verdict;
    } cases[] = {
        {"no host (HTTP/1.0)", {"", false, "", 0, "", 0, true}, V::allow},
        {"foreign host", {"evil.example", true, "", 0, "", 0, false}, V::refuseHost},
        {"foreign host on a side-effect path", {"evil.example", true, "", 0, "", 0, true}, V::refuseHost},
        {"status from anywhere local", {"localhost", true, "http://evil.example", 1, "cross-site", 1, false},
         V::allow},
        {"script without origin", {"127.0.0.1:9417", true, "", 0, "", 0, true}, V::allow},
        {"same origin", {"127.0.0.1:9417", true, "http://127.0.0.1:9417", 1, "", 0, true}, V::allow},
        {"origin case", {"LOCALHOST:1", true, "HTTP://localhost:1", 1, "", 0, true}, V::allow},
        {"other origin", {"127.0.0.1:9417", true, "http://evil.example", 1, "", 0, true}, V::refuseCrossSite},
        {"other port", {"127.0.0.1:9417", true, "http://127.0.0.1:8000", 1, "", 0, true}, V::refuseCrossSite},
        {"null origin", {"127.0.0.1:9417", true, "null", 1, "", 0, true}, V::refuseCrossSite},
        {"fetch same-origin", {"127.0.0.1:9417", true, "", 0, "same-origin", 1, true}, V::allow},
        {"typed address", {"127.0.0.1:9417", true, "", 0, "none", 1, true}, V::allow},
        {"img from a hostile page", {"127.0.0.1:9417", true, "", 0, "cross-site", 1, true}, V::refuseCrossSite},
        {"same-site is not same-origin", {"127.0.0.1:9417", true, "", 0, "same-site", 1, true},
         V::refuseCrossSite},
        // Repeated headers: the first value would pass, so the repeat decides.
        {"two origins", {"127.0.0.1:9417", true, "http://127.0.0.1:9417", 2, "", 0, true}, V::refuseCrossSite},
        {"two origins beside same-origin fetch", {"127.0.0.1:9417", true, "http://127.0.0.1:9417", 2, "same-origin", 1, true},
         V::refuseCrossSite},
        {"two fetch sites", {"127.0.0.1:9417", true, "", 0, "same-origin", 2, true}, V::refuseCrossSite},
        {"two origins on a path without side effects", {"127.0.0.1:9417", true, "http://127.0.0.1:9417", 2, "", 0, false},
         V::allow},
    };
    for (const auto& c : cases) EXPECT_EQ(http::guardVerdictFor(c.in), c.verdict) << c.name;
}

}  // namespace
