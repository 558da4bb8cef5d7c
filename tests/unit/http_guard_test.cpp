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

namespace {

// Private files (the thumbnails): other sites may only navigate to them.
TEST(LoopbackGuard, PrivateFilesVerdicts) {
    struct Case {
        const char* site;
        std::size_t siteCount;
        const char* mode;
        const char* dest;
        V verdict;
    } cases[] = {
        {"", 0, "", "", V::allow},  // no browser's metadata: curl, the plugin's tools, older browsers
        {"", 0, "no-cors", "image", V::allow},
        {"same-origin", 1, "no-cors", "image", V::allow},  // the UI's own <img>
        {"none", 1, "navigate", "document", V::allow},     // a typed address or bookmark
        {"cross-site", 1, "navigate", "document", V::allow},  // a link followed to a tab of its own
        {"same-site", 1, "navigate", "document", V::allow},
        {"cross-site", 1, "no-cors", "image", V::refuseCrossSite},
        {"same-site", 1, "no-cors", "image", V::refuseCrossSite},  // another port of 127.0.0.1
        {"cross-site", 1, "navigate", "iframe", V::refuseCrossSite},
        {"cross-site", 1, "navigate", "", V::refuseCrossSite},
        {"cross-site", 1, "", "document", V::refuseCrossSite},
        {"cross-site", 1, "cors", "empty", V::refuseCrossSite},
        {"same-site", 1, "no-cors", "script", V::refuseCrossSite},
        {"cross-site", 1, "Navigate", "Document", V::refuseCrossSite},  // browsers send these in lower case
        {"Same-Origin", 1, "no-cors", "image", V::refuseCrossSite},
        {"something-new", 1, "no-cors", "image", V::refuseCrossSite},
        {"", 1, "no-cors", "image", V::refuseCrossSite},  // present but empty is not absent
        {"same-origin", 2, "no-cors", "image", V::refuseCrossSite},
    };
    for (const auto& c : cases) {
        const http::GuardInput in{.host = "127.0.0.1:9417",
                                  .hostPresent = true,
                                  .secFetchSite = c.site,
                                  .secFetchSiteCount = c.siteCount,
                                  .privateFiles = true,
                                  .secFetchMode = c.mode,
                                  .secFetchModeCount = *c.mode ? 1u : 0u,
                                  .secFetchDest = c.dest,
                                  .secFetchDestCount = *c.dest ? 1u : 0u};
        EXPECT_EQ(http::guardVerdictFor(in), c.verdict) << c.site << " x" << c.siteCount << " / " << c.mode << " / " << c.dest;
    }
}

TEST(LoopbackGuard, PrivateFilesNavigationNeedsOneModeAndOneDest) {
    http::GuardInput in{.host = "127.0.0.1:9417",
                        .hostPresent = true,
                        .secFetchSite = "cross-site",
                        .secFetchSiteCount = 1,
                        .privateFiles = true,
                        .secFetchMode = "navigate",
                        .secFetchModeCount = 2,
                        .secFetchDest = "document",
                        .secFetchDestCount = 1};
    EXPECT_EQ(http::guardVerdictFor(in), V::refuseCrossSite);
    in.secFetchModeCount = 1;
    in.secFetchDestCount = 2;
    EXPECT_EQ(http::guardVerdictFor(in), V::refuseCrossSite);
    in.secFetchDestCount = 1;
    EXPECT_EQ(http::guardVerdictFor(in), V::allow);
    // The Host check comes first, also for a request that would pass.
    in.host = "evil.example";
    EXPECT_EQ(http::guardVerdictFor(in), V::refuseHost);
}

}  // namespace
