#include "endpoints/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "endpoints_fake_writer.hpp"
#include "ipc/ipc_dir.hpp"

namespace {

using namespace std::chrono_literals;
using endpoints_test::FakeWriter;
using endpoints_test::makeRequest;
using endpoints_test::ScratchDir;

// The table over a scratch tree whose IPC directory is "ipc"; nothing
// answers actions.
http::Handler tableOver(const ScratchDir& scratch, const std::string& ipcSubdir = "ipc") {
    scratch.dir("web");
    scratch.dir("ipc/thumbs");
    return endpoints::routeTable({endpoints_test::utf8String(scratch.at("web")),
                                  endpoints_test::utf8String(scratch.at("ipc/thumbs")),
                                  endpoints_test::utf8String(scratch.at(ipcSubdir)), {0ms, 1ms}});
}

TEST(RouteTable, StatusReadsTheGivenIpcDirectory) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);
    scratch.file("ipc/heartbeat.json", R"({"ts_ms":)" + std::to_string(ipc::unixMillisNow()) +
                                           R"(,"prefetch_state":"running","settings_generation":7})");
    scratch.file("ipc/close-requested", "");

    FakeWriter w;
    endpoints_test::run(table, w, makeRequest("GET", "/status", {{"Host", "127.0.0.1:9417"}}));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body.find(R"({"plugin_alive":true,)"), 0u) << w.body;
    EXPECT_NE(w.body.find(R"("close_requested":true,"prefetch_state":"running")"), std::string::npos) << w.body;
    EXPECT_NE(w.body.find(R"("settings_generation":7})"), std::string::npos) << w.body;
}

TEST(RouteTable, FocusMarkerGoesIntoTheGivenIpcDirectory) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);

    FakeWriter w;
    endpoints_test::run(table, w, makeRequest("POST", "/focus-lr", {{"Host", "127.0.0.1:9417"}}));
    EXPECT_EQ(w.status, 204);
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch.at("ipc/focus-lr-requested")));
    EXPECT_FALSE(std::filesystem::exists(scratch.at("ipc/focus-lr-requested.tmp")));
}

TEST(RouteTable, FocusIntoAMissingIpcDirectoryFails) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch, "gone");

    FakeWriter w;
    endpoints_test::run(table, w, makeRequest("POST", "/focus-lr", {{"Host", "127.0.0.1:9417"}}));
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"error\":\"marker write failed\"}\n");
}

// The paths that change something are the ones the cross-site check guards.
TEST(RouteTable, CrossSiteRequestsReachOnlyTheReadingRoutes) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/status", 200}, {"/focus-lr", 403}, {"/action", 403}};
    for (const auto& c : cases) {
        FakeWriter w;
        endpoints_test::run(table, w,
                            makeRequest("POST", c.path, {{"Host", "127.0.0.1:9417"}, {"Sec-Fetch-Site", "cross-site"}},
                                        "type=t"));
        EXPECT_EQ(w.status, c.status) << c.path;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.at("ipc/focus-lr-requested")));
}

}  // namespace
