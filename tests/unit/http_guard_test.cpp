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
    struct Case {
        const char* name;
        http::GuardInput in;
        V verdict;
    } cases[] = {
        {"no host (HTTP/1.0)", {"", false, "", false, "", false, true}, V::allow},
        {"foreign host", {"evil.example", true, "", false, "", false, false}, V::refuseHost},
        {"foreign host on a side-effect path", {"evil.example", true, "", false, "", false, true}, V::refuseHost},
        {"status from anywhere local", {"localhost", true, "http://evil.example", true, "cross-site", true, false},
         V::allow},
        {"script without origin", {"127.0.0.1:9417", true, "", false, "", false, true}, V::allow},
        {"same origin", {"127.0.0.1:9417", true, "http://127.0.0.1:9417", true, "", false, true}, V::allow},
        {"origin case", {"LOCALHOST:1", true, "HTTP://localhost:1", true, "", false, true}, V::allow},
        {"other origin", {"127.0.0.1:9417", true, "http://evil.example", true, "", false, true}, V::refuseCrossSite},
        {"other port", {"127.0.0.1:9417", true, "http://127.0.0.1:8000", true, "", false, true}, V::refuseCrossSite},
        {"null origin", {"127.0.0.1:9417", true, "null", true, "", false, true}, V::refuseCrossSite},
        {"fetch same-origin", {"127.0.0.1:9417", true, "", false, "same-origin", true, true}, V::allow},
        {"typed address", {"127.0.0.1:9417", true, "", false, "none", true, true}, V::allow},
        {"img from a hostile page", {"127.0.0.1:9417", true, "", false, "cross-site", true, true}, V::refuseCrossSite},
        {"same-site is not same-origin", {"127.0.0.1:9417", true, "", false, "same-site", true, true},
         V::refuseCrossSite},
    };
    for (const auto& c : cases) EXPECT_EQ(http::checkRequest(c.in), c.verdict) << c.name;
}

}  // namespace
