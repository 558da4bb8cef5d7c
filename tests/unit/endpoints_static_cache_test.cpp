/*
 * Pins down which requests may be cached for good and which must be revalidated. A path test picks
 * out build assets with a hash in their name, and the middleware turns that answer into a
 * Cache-Control value before it calls the wrapped handler. The later tests put the real static
 * file handler inside the middleware, run it over a scratch directory and read the headers
 * recorded by a fake writer. They show that the value depends on the path alone, whatever status
 * the reply ends with.
 */
#include <gtest/gtest.h>

#include "endpoints/cache_control.hpp"
#include "endpoints/static_files.hpp"
#include "endpoints_fake_writer.hpp"

namespace {

using namespace endpoints_test;

// A path counts as hashed when it lies under "/assets/" and the text between the last "-" and the
// last "." of its final element has at least six characters, each an ASCII letter, digit or "_".
// So "app-123456-x.js" yields just "x" and fails. The literal with the accented letter is split in
// two because "\xA9f" would otherwise be read as one hex escape.
TEST(IsHashedAsset, Table) {
    const struct {
        const char* path;
        bool hashed;
    } cases[] = {
        {"/assets/index-BfX9a2Qk.js", true},
        {"/assets/app-abc123.js", true},        // exactly 6
        {"/assets/app-abc12.js", false},        // 5
        {"/assets/app-abc_12.js", true},
        {"/assets/app-abc~12.js", false},
        {"/assets/app.abc123.js", false},       // no "-" before the last "."
        {"/assets/app-abc123.min.js", false},   // hash would hold "."
        {"/assets/vendor-lib-9f8e7d6c.css", true},
        {"/assets/app-123456-x.js", false},     // the last "-" counts
        {"/assets/logo-abc123", false},         // no "."
        {"/assets/app-abcdef.", true},          // empty extension
        {"/assets/-abcdef.js", true},           // empty name
        {"/assets/.hidden-abcdef", false},      // empty stem
        {"/assets/sub/app-abc123.js", true},
        {"/assets/x\\app-abc123.js", true},     // "\" separates too
        {"/assets/app-abc123.js/", true},       // trailing "/" ignored
        {"/assets/app-abc123.js\\/", true},
        {"/assets/", false},
        {"/assets", false},
        {"/Assets/app-abc123.js", false},
        {"/app-abc123.js", false},
        {"/assets/app-abcd\xC3\xA9" "f.js", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::isHashedAsset(c.path), c.hashed) << c.path;
}

TEST(CacheControlMiddleware, SetsHeaderBeforeTheHandlerRunsAndReplacesEarlierValues) {
    std::string seen;
    // The coroutine reaches its capture through the lambda object, so the handler has to outlive
    // the run; here it stays in scope for the whole test.
    const http::Handler inner = [&seen](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
        // Read while the handler runs, which proves the value is in place before any reply is
        // started.
        seen = std::string(w.header().get("Cache-Control"));
        co_await http::notFound(w);
    };
    const http::Handler wrapped = endpoints::cacheControlMiddleware(inner);
    const struct {
        const char* path;
        const char* value;
    } cases[] = {
        {"/assets/app-abc123.js", "public, max-age=31536000, immutable"},
        {"/index.html", "no-cache"},
        {"/assets/app-abc12.js", "no-cache"},
    };
    for (const auto& c : cases) {
        FakeWriter w;
        // An earlier value makes the difference between set and add visible: adding would leave
        // two values and fail the size check below.
        w.header().add("Cache-Control", "private");
        http::Request r = makeRequest("GET", c.path);
        run(wrapped, w, r);
        EXPECT_EQ(seen, c.value) << c.path;
        EXPECT_EQ(w.sent.values("Cache-Control").size(), 1u) << c.path;
        EXPECT_EQ(w.sentHeader("Cache-Control"), c.value) << c.path;
    }
}

// The header set up front survives every kind of reply of the file handler.
TEST(CacheControlMiddleware, StaysOnFileHandlerErrorsRedirectsAndNotModified) {
    ScratchDir dir;
    dir.file("assets/app-abc123.js", "x");
    dir.dir("docs");
    const http::Handler h = endpoints::cacheControlMiddleware(endpoints::staticFileHandler(dir.root()));

    // The file's modification time is the moment it was written, so the date for the 304 row has
    // to be taken from a real reply.
    FakeWriter first;
    http::Request get = makeRequest("GET", "/assets/app-abc123.js");
    run(h, first, get);
    const std::string lastModified = first.sentHeader("Last-Modified");
    ASSERT_FALSE(lastModified.empty());

    const struct {
        const char* path;
        // Every row sends exactly one header; "X-None" fills the slot where no condition is
        // wanted.
        std::pair<std::string, std::string> header;
        int status;
        const char* value;
    } cases[] = {
        {"/assets/app-abc123.js", {"X-None", ""}, 200, "public, max-age=31536000, immutable"},
        {"/assets/missing-abc123.js", {"X-None", ""}, 404, "public, max-age=31536000, immutable"},
        {"/assets/app-abc123.js", {"If-Modified-Since", lastModified}, 304, "public, max-age=31536000, immutable"},
        {"/docs", {"X-None", ""}, 301, "no-cache"},
        {"/index.html", {"X-None", ""}, 301, "no-cache"},
        {"/con.png", {"X-None", ""}, 404, "no-cache"},
    };
    for (const auto& c : cases) {
        FakeWriter w;
        http::Request r = makeRequest("GET", c.path, {c.header});
        run(h, w, r);
        EXPECT_EQ(w.status, c.status) << c.path;
        EXPECT_EQ(w.sentHeader("Cache-Control"), c.value) << c.path;
    }
}

// Building the handler over a directory that does not exist succeeds; the absence shows only when
// a request arrives, as a plain 404.
TEST(CacheControlMiddleware, MissingWebRootAnswersNotFoundWithNoCache) {
    ScratchDir dir;
    const http::Handler h =
        endpoints::cacheControlMiddleware(endpoints::staticFileHandler(utf8String(dir.at("no-such-web-root"))));
    FakeWriter w;
    http::Request r = makeRequest("GET", "/");
    run(h, w, r);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader("Cache-Control"), "no-cache");
}

}  // namespace
