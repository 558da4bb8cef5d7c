/*
 * Sends requests through the whole route table and checks status, headers, body and the files left
 * in the IPC directory. Each test builds the table over its own scratch tree, lays out the files
 * it needs and runs a request against a fake writer that records the reply. One group shows that
 * the table passes the given directories on to its handlers. The other shows which replies a
 * cross-site request gets, and that a refused or redirected request leaves nothing behind on disk.
 */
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
    // Only the web and thumbnail directories are made here. Another ipcSubdir is passed on as it
    // is and not created, which is how a test gets a missing IPC directory.
    scratch.dir("web");
    scratch.dir("ipc/thumbs");
    return endpoints::routeTable({endpoints_test::utf8String(scratch.at("web")),
                                  endpoints_test::utf8String(scratch.at("ipc/thumbs")),
                                  endpoints_test::utf8String(scratch.at(ipcSubdir)), {0ms, 1ms}, nullptr, {}});
}

TEST(RouteTable, StatusReadsTheGivenIpcDirectory) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);
    // The heartbeat carries the present time, which makes the plugin count as alive; the other two
    // fields should come back in the reply unchanged.
    scratch.file("ipc/heartbeat.json", R"({"ts_ms":)" + std::to_string(ipc::unixMillisNow()) +
                                           R"(,"prefetch_state":"running","settings_generation":7})");
    // An empty file is enough: its presence alone turns close_requested to true.
    scratch.file("ipc/close-requested", "");

    FakeWriter w;
    endpoints_test::run(table, w, makeRequest("GET", "/status", {{"Host", "127.0.0.1:9417"}}));
    EXPECT_EQ(w.status, 200);
    // Position 0 means that the body begins with this text, not merely that it contains it.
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
    // The temporary name must be gone by the time the reply is out, leaving only the finished
    // marker.
    EXPECT_FALSE(std::filesystem::exists(scratch.at("ipc/focus-lr-requested.tmp")));
}

TEST(RouteTable, FocusIntoAMissingIpcDirectoryFails) {
    const ScratchDir scratch;
    // "gone" does not exist under the scratch root, so the marker has no directory to go into and
    // the handler must report 500 instead of 204.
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
    // The same request goes to all three paths, so the path alone accounts for the different
    // status.
    for (const auto& c : cases) {
        FakeWriter w;
        endpoints_test::run(table, w,
                            makeRequest("POST", c.path, {{"Host", "127.0.0.1:9417"}, {"Sec-Fetch-Site", "cross-site"}},
                                        "type=t"));
        EXPECT_EQ(w.status, c.status) << c.path;
    }
    // The 403 must come before the handler acts, so no marker may exist.
    EXPECT_FALSE(std::filesystem::exists(scratch.at("ipc/focus-lr-requested")));
}

// An unclean spelling of a state-changing path never reaches its handler
// from another site: it is redirected to the clean path (where the check
// then applies) or refused.
TEST(RouteTable, UncleanSpellingsOfGuardedPathsAreRedirectedOrRefused) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);
    // Cleaning drops empty and "." segments, resolves ".." without climbing above the root, and
    // adds a missing leading slash. So "/x/../action" becomes "/action" and "/action/.." becomes
    // "/". A trailing slash survives: "/action//" goes to "/action/", while "/action/." goes to
    // "/action". The query is carried along as "?type=t".
    const struct {
        const char* method;
        const char* path;
        int status;
        // Empty where the request is refused: a 403 must carry no Location header.
        const char* location;
    } cases[] = {
        {"POST", "/action", 403, ""},
        {"GET", "/focus-lr", 403, ""},
        {"POST", "//action", 301, "/action?type=t"},
        {"POST", "/./action", 301, "/action?type=t"},
        {"POST", "/x/../action", 301, "/action?type=t"},
        {"POST", "/../action", 301, "/action?type=t"},
        {"POST", "action", 301, "/action?type=t"},
        {"POST", "/action/.", 301, "/action?type=t"},
        {"POST", "/action/..", 301, "/?type=t"},
        {"POST", "/action//", 301, "/action/?type=t"},
        {"GET", "/action/./", 301, "/action/?type=t"},
        {"GET", "//focus-lr", 301, "/focus-lr?type=t"},
        {"GET", "/./focus-lr", 301, "/focus-lr?type=t"},
        {"GET", "/thumbs/../focus-lr", 301, "/focus-lr?type=t"},
        {"GET", "/focus-lr/.", 301, "/focus-lr?type=t"},
        {"GET", "focus-lr", 301, "/focus-lr?type=t"},
        {"GET", "/focus-lr//", 301, "/focus-lr/?type=t"},
        {"HEAD", "/status/../action", 301, "/action?type=t"},
        {"CONNECT", "/action", 403, ""},
    };
    for (const auto& c : cases) {
        // A fresh writer for each case keeps the status and headers of one reply out of the next.
        FakeWriter w;
        endpoints_test::run(table, w,
                            makeRequest(c.method, c.path, {{"Host", "127.0.0.1:9417"}, {"Sec-Fetch-Site", "cross-site"}},
                                        "type=t"));
        EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(w.sentHeader("Location"), c.location) << c.method << " " << c.path;
        if (c.status == 403) {
            EXPECT_EQ(w.body, "forbidden: cross-site request\n") << c.method << " " << c.path;
        }
    }
    // The redirects count here as well: none of them may have run the focus handler on the way.
    EXPECT_FALSE(std::filesystem::exists(scratch.at("ipc/focus-lr-requested")));
    // No request file was placed: the thumbnails directory is all there is.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.at("ipc")), {}), 1);
}

// Another site's <img> gets one answer whether a thumbnail exists or not;
// the UI's own pages get the file, marked for their origin alone.
TEST(RouteTable, ThumbnailsServeOnlyTheUisOwnPages) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);
    // The eight bytes of the PNG signature hold both CR LF and a lone LF, so any newline
    // translation on the way out would change the body compared below.
    scratch.file("ipc/thumbs/a.png", "\x89PNG\r\n\x1a\n");
    // An existing file, a missing one, the directory and an index page must all look the same from
    // outside; a 404 for one of them would tell another site what exists.
    for (const char* path : {"/thumbs/a.png", "/thumbs/missing.png", "/thumbs/", "/thumbs/index.html"}) {
        FakeWriter w;
        endpoints_test::run(table, w,
                            makeRequest("GET", path,
                                        {{"Host", "127.0.0.1:9417"},
                                         {"Sec-Fetch-Site", "cross-site"},
                                         {"Sec-Fetch-Mode", "no-cors"},
                                         {"Sec-Fetch-Dest", "image"}}));
        EXPECT_EQ(w.status, 403) << path;
        EXPECT_EQ(w.body, "forbidden: cross-site request\n") << path;
    }

    // This request differs from the refused ones only in Sec-Fetch-Site, so that header decides
    // between 403 and 200.
    FakeWriter own;
    endpoints_test::run(table, own,
                        makeRequest("GET", "/thumbs/a.png",
                                    {{"Host", "127.0.0.1:9417"},
                                     {"Sec-Fetch-Site", "same-origin"},
                                     {"Sec-Fetch-Mode", "no-cors"},
                                     {"Sec-Fetch-Dest", "image"}}));
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(own.sentHeader("Cross-Origin-Resource-Policy"), "same-origin");
    // The reply depends on these request headers, so a browser cache must not reuse it for a
    // request that differs in them.
    EXPECT_EQ(own.sentHeader("Vary"), "Sec-Fetch-Site, Sec-Fetch-Mode, Sec-Fetch-Dest");
}

// Every reply of the web UI files, found or not, forbids frames of other origins.
TEST(RouteTable, WebUiRepliesForbidOtherOriginsToFrameThem) {
    const ScratchDir scratch;
    const http::Handler table = tableOver(scratch);
    scratch.file("web/index.html", "<!doctype html>");
    // Only index.html exists, so the paths cover found and missing files. The status is not
    // compared, as the headers must be there either way.
    for (const char* path : {"/", "/missing.js", "/index.html"}) {
        FakeWriter w;
        endpoints_test::run(table, w, makeRequest("GET", path, {{"Host", "127.0.0.1:9417"}}));
        EXPECT_EQ(w.sentHeader("Content-Security-Policy"), "frame-ancestors 'self'") << path;
        EXPECT_EQ(w.sentHeader("X-Frame-Options"), "SAMEORIGIN") << path;
        // An absent header reads as "", so this asks only that some caching rule is sent.
        EXPECT_NE(w.sentHeader("Cache-Control"), "") << path;
    }
}

}  // namespace
