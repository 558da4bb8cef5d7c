/*
 * Pins the thumbnail route, built from three layers: stripPrefix removes the "/thumbs/" prefix,
 * loggingThumbHandler writes a log line, and staticFileHandler serves the file. The first two
 * tests take stripPrefix and responseRecorder alone, over a FakeWriter that keeps what it is sent.
 * The ThumbsRoute tests run the full chain over a scratch directory and compare the captured
 * standard error with the reply. Capture starts before the request and ends after the log is
 * flushed, since the log writes from another thread.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "endpoints/static_files.hpp"
#include "endpoints/thumbs.hpp"
#include "endpoints_fake_writer.hpp"
#include "log/log.hpp"

namespace {

using namespace endpoints_test;

// The prefix must stand literally in both path and, when it is not empty, rawPath; the same 8
// characters are cut from each. "/thumbs/a%2Fb.jpg" therefore keeps its escape as "a%2Fb.jpg", and
// "/thumbs" without its final slash does not match.
TEST(StripPrefix, PassesAStrippedCopyOrAnswersNotFound) {
    const struct {
        const char* path;
        const char* rawPath;
        bool passed;
        const char* strippedPath;
        const char* strippedRawPath;
    } cases[] = {
        {"/thumbs/a.jpg", "", true, "a.jpg", ""},
        {"/thumbs/", "", true, "", ""},
        {"/thumbs/a b.jpg", "", true, "a b.jpg", ""},
        {"/thumbs/a.jpg", "/thumbs/%61.jpg", true, "a.jpg", "%61.jpg"},
        {"/thumbs/a/b.jpg", "/thumbs/a%2Fb.jpg", true, "a/b.jpg", "a%2Fb.jpg"},
        {"/thumbs/a.jpg", "/thumb%73/a.jpg", false, "", ""},  // a prefix character was encoded
        {"/other/a.jpg", "", false, "", ""},
        {"/thumbs", "", false, "", ""},
    };
    for (const auto& c : cases) {
        bool called = false;
        http::Request seen;
        const http::Handler next = [&](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
            called = true;
            // Copied, because the request passed to next need not outlive the handler's run, and
            // the checks come after it.
            seen = r;
            w.writeHeader(204);
            co_return;
        };
        const http::Handler h = endpoints::stripPrefix("/thumbs/", next);
        FakeWriter w;
        http::Request r = makeRequest("GET", c.path, {{"Range", "bytes=0-1"}}, "q=1");
        r.rawPath = c.rawPath;
        run(h, w, r);
        EXPECT_EQ(called, c.passed) << c.path << " " << c.rawPath;
        EXPECT_EQ(r.path, c.path) << "the incoming request stays as it was";
        EXPECT_EQ(r.rawPath, c.rawPath);
        if (c.passed) {
            EXPECT_EQ(seen.path, c.strippedPath) << c.path;
            EXPECT_EQ(seen.rawPath, c.strippedRawPath) << c.path;
            EXPECT_EQ(seen.rawQuery, "q=1");
            EXPECT_EQ(seen.headers.get("Range"), "bytes=0-1");
            EXPECT_EQ(w.status, 204);
        } else {
            EXPECT_EQ(w.status, 404) << c.path;
            EXPECT_EQ(w.body, "404 page not found\n") << c.path;
        }
    }
}

TEST(ResponseRecorder, RecordsStatusAndAcceptedBytes) {
    FakeWriter inner;
    endpoints::responseRecorder rec(inner);
    // Before any writeHeader the status reads 200, so a handler that just writes a body is
    // recorded as a success.
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.bytes(), 0);
    EXPECT_EQ(&rec.header(), &inner.header());  // the same map, not a copy
    rec.header().set("X-Test", "1");
    rec.writeHeader(206);
    EXPECT_EQ(rec.status(), 206);
    EXPECT_EQ(inner.status, 206);
    EXPECT_EQ(inner.sentHeader("X-Test"), "1");

    // The limit covers the total over all writes: the first takes 10 bytes, which leaves 5 for the
    // second.
    inner.acceptLimit = 15;
    asio::io_context io;
    // Results are gathered here and checked after the run, since ASSERT macros contain a plain
    // return, which a coroutine does not allow.
    std::vector<http::WriteResult> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            results.push_back(co_await rec.write("0123456789"));
            results.push_back(co_await rec.write("0123456789"));  // only 5 accepted, then an error
        },
        asio::detached);
    io.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].written, 10u);
    EXPECT_FALSE(results[0].error);
    EXPECT_EQ(results[1].written, 5u);  // passed on unchanged
    EXPECT_TRUE(results[1].error);
    // 10 + 5: the recorder adds up what was accepted, not the 20 bytes offered.
    EXPECT_EQ(rec.bytes(), 15);
    EXPECT_EQ(inner.body, "012345678901234");
}

// A timestamped log line: "2006-01-02T15:04:05.000Z", then the message
// up to the duration, then the duration's digits and a line feed.
bool isThumbLine(const std::string& line, const std::string& messageUpToDuration) {
    constexpr std::size_t stampSize = 24;
    // The 2 stands for at least one digit and the line feed. Without this test, the substr for the
    // duration could throw on a short line, and duration.size() - 1 would wrap around on an empty
    // one.
    if (line.size() < stampSize + messageUpToDuration.size() + 2 || line.back() != '\n') return false;
    const std::string stamp = line.substr(0, stampSize);
    // Every digit becomes 9, so one comparison checks the layout of the stamp whatever the time
    // is.
    std::string shape = stamp;
    for (char& c : shape) {
        if (c >= '0' && c <= '9') c = '9';
    }
    const std::string duration = line.substr(stampSize + messageUpToDuration.size());
    return shape == "9999-99-99T99:99:99.999Z" && line.compare(stampSize, messageUpToDuration.size(), messageUpToDuration) == 0 &&
           consistsOf(std::string_view(duration).substr(0, duration.size() - 1), "0123456789", duration.size() - 1);
}

// The log line goes to standard error; capture it around one request.
std::string servedLogLine(const http::Handler& h, FakeWriter& w, const http::Request& r) {
    ::testing::internal::CaptureStderr();
    run(h, w, r);
    // The line leaves on the log's own thread.
    EXPECT_TRUE(logging::flushStderr(std::chrono::seconds(10)));
    return ::testing::internal::GetCapturedStderr();
}

// dir must stay declared before route: members are initialized in that order, and route's
// initializer calls dir.root(). The logging layer sits inside stripPrefix, so a request refused
// for its prefix leaves no log line.
class ThumbsRoute : public ::testing::Test {
protected:
    ScratchDir dir;
    http::Handler route =
        endpoints::stripPrefix("/thumbs/", endpoints::loggingThumbHandler(endpoints::staticFileHandler(dir.root())));
};

// The log gives the decoded name with a leading slash, though stripPrefix hands on "a.jpg" without
// one. Bytes count the body alone: HEAD logs 0, "bytes=0-99" logs 100, and 19 is the length of
// "404 page not found\n". The index.html row is redirected although the test creates no such file.
TEST_F(ThumbsRoute, LogsOneLinePerServedRequest) {
    dir.file("a.jpg", std::string(1234, 'j'));
    dir.file("a b.jpg", "space");
    dir.file("big.jpg", std::string(5000, 'b'));
    const struct {
        const char* method;
        const char* path;
        const char* rawPath;
        // Each row sends exactly one header; X-None fills the place where none matters.
        std::pair<std::string, std::string> header;
        const char* name;
        int status;
        int bytes;
    } cases[] = {
        {"GET", "/thumbs/a.jpg", "", {"X-None", ""}, "/a.jpg", 200, 1234},
        {"HEAD", "/thumbs/a.jpg", "", {"X-None", ""}, "/a.jpg", 200, 0},
        {"GET", "/thumbs/missing.png", "", {"X-None", ""}, "/missing.png", 404, 19},
        {"GET", "/thumbs/index.html", "", {"X-None", ""}, "/index.html", 301, 0},
        {"GET", "/thumbs/a b.jpg", "/thumbs/a%20b.jpg", {"X-None", ""}, "/a b.jpg", 200, 5},
        {"GET", "/thumbs/a.jpg", "/thumbs/%61.jpg", {"X-None", ""}, "/a.jpg", 200, 1234},
        {"GET", "/thumbs/big.jpg", "", {"Range", "bytes=0-99"}, "/big.jpg", 206, 100},
        {"GET", "/thumbs/a.jpg", "", {"If-None-Match", "*"}, "/a.jpg", 304, 0},
        {"GET", "/thumbs/a.jpg", "", {"If-Match", "\"x\""}, "/a.jpg", 412, 0},
    };
    for (const auto& c : cases) {
        FakeWriter w;
        http::Request r = makeRequest(c.method, c.path, {c.header});
        r.rawPath = c.rawPath;
        const std::string line = servedLogLine(route, w, r);
        const std::string expected = " [helper] thumb served name=" + std::string(c.name) +
                                     " status=" + std::to_string(c.status) + " bytes=" + std::to_string(c.bytes) +
                                     " dur_ms=";
        EXPECT_TRUE(isThumbLine(line, expected)) << c.method << " " << c.path << ": " << line;
        EXPECT_EQ(w.status, c.status) << c.path;
        EXPECT_FALSE(w.sent.has("Cache-Control")) << c.path;
    }
}

// The stripped path is empty here and is logged as "/". The expected length is taken from the body
// received, so the test does not depend on the listing's markup.
TEST_F(ThumbsRoute, ListingIsLoggedWithItsLength) {
    dir.file("a.jpg", "a");
    FakeWriter w;
    http::Request r = makeRequest("GET", "/thumbs/");
    const std::string line = servedLogLine(route, w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(line.find("] thumb served name=/ status=200 bytes=" + std::to_string(w.body.size()) + " dur_ms="),
              std::string::npos)
        << line;
}

TEST_F(ThumbsRoute, EncodedPrefixIsNotFoundAndNotLogged) {
    dir.file("a.jpg", "a");
    FakeWriter w;
    http::Request r = makeRequest("GET", "/thumbs/a.jpg");
    r.rawPath = "/thumb%73/a.jpg";
    // An empty capture shows that the logging layer was not reached at all.
    EXPECT_EQ(servedLogLine(route, w, r), "");
    EXPECT_EQ(w.status, 404);
}

// The status has already gone out as 200 when the writer fails, so only the byte count shows the
// cut: 70000 of 200000.
TEST_F(ThumbsRoute, BytesCountWhatTheWriterAcceptedBeforeFailing) {
    dir.file("big.jpg", std::string(200000, 'b'));
    FakeWriter w;
    w.acceptLimit = 70000;
    http::Request r = makeRequest("GET", "/thumbs/big.jpg");
    const std::string line = servedLogLine(route, w, r);
    EXPECT_NE(line.find(" name=/big.jpg status=200 bytes=70000 dur_ms="), std::string::npos) << line;
}

}  // namespace
