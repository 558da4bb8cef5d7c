/*
 * Exercises the static file handler from the request path to the bytes written: redirects,
 * directory listings, conditional requests, content types, refused names, byte ranges and
 * streaming. A fixture gives each test its own scratch directory and a handler rooted there, and a
 * fake writer records status, headers, body and the size of each write. Tests put files in place
 * first, then serve a request and compare the record. Where timing matters, hooks in the writer
 * change the file, fail or yield in the middle of a body. Two helpers, the listing builder and the
 * status chooser for failed opens, are also called directly.
 */
#include <gtest/gtest.h>

#include <tuple>

#include <chrono>

#include "endpoints/static_files.hpp"
#include "endpoints/static_files_open.hpp"
#include "endpoints_fake_writer.hpp"
#include "http/date.hpp"
#include "platform/test_seam.hpp"

namespace {

using namespace endpoints_test;

// Blocks that name their own offset, so a wrong slice shows where it came from.
std::string numberedBytes(std::size_t size) {
    // Each block is 16 bytes: "X", eight digits, six "X" and a newline, so the second one reads
    // "X00000016XXXXXX". The buffer has room for the 15 characters and the terminator, which holds
    // as long as offsets stay within eight digits.
    std::string out;
    for (std::size_t i = 0; out.size() < size; ++i) {
        char block[16];
        std::snprintf(block, sizeof block, "X%08zuXXXXXX", i * 16);
        out += std::string_view(block, 15);
        out += '\n';
    }
    // Cuts the last block to the exact size: for 100 bytes, seven blocks make 112 and 12 are
    // dropped.
    out.resize(size);
    return out;
}

// Gives every test a fresh directory and handler. Tests that need a prepared writer, with a hook
// or a header already set, call run themselves instead of using serve.
class StaticFiles : public ::testing::Test {
protected:
    FakeWriter serve(std::string method, std::string path,
                     std::initializer_list<std::pair<std::string, std::string>> headers = {}, std::string query = {}) {
        http::Request r = makeRequest(std::move(method), std::move(path), headers, std::move(query));
        return serve(r);
    }
    // The writer is new for each request, so nothing recorded for one reply can leak into the
    // next.
    FakeWriter serve(const http::Request& r) {
        FakeWriter w;
        run(handler, w, r);
        return w;
    }

    // Must stay declared before the handler, because members are initialised in order and the
    // handler's initialiser asks this one for its root.
    ScratchDir dir;
    http::Handler handler = endpoints::staticFileHandler(dir.root());
};

TEST_F(StaticFiles, ServesAFileWithItsHeaders) {
    dir.file("app.js", "console.log(1);\n");
    // This count of seconds since 1970 is the date expected in Last-Modified below. A fixed time
    // keeps the header exact.
    dir.modTime("app.js", 784111777);
    const FakeWriter w = serve("GET", "/app.js");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "console.log(1);\n");
    EXPECT_EQ(w.sentHeader("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(w.sentHeader("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(w.sentHeader("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.sentHeader("Content-Length"), "16");
    // The handler sets no cache policy of its own; that is left to whatever wraps it.
    EXPECT_FALSE(w.sent.has("Cache-Control"));
}

TEST_F(StaticFiles, HeadSendsTheHeadersOfGetAndNoBody) {
    dir.file("page.html", "<p>hi</p>");
    const FakeWriter get = serve("GET", "/page.html");
    const FakeWriter head = serve("HEAD", "/page.html");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // An empty body could also come from writes of zero bytes, so the list of writes is checked
    // too.
    EXPECT_TRUE(head.writeSizes.empty());
    // Compares the complete field lists, so a header that only one of the two methods sends would
    // fail here.
    EXPECT_EQ(head.sent.fields(), get.sent.fields());
    EXPECT_EQ(head.sentHeader("Content-Length"), "9");
}

// A path ending in "/" is answered with the index file itself, at status 200. Asking for
// index.html by name is redirected instead, as the next test shows.
TEST_F(StaticFiles, IndexHtmlServesItsDirectory) {
    dir.file("index.html", "root page");
    dir.file("docs/index.html", "docs page");
    for (const auto& [path, body] : {std::pair{"/", "root page"}, {"/docs/", "docs page"}}) {
        const FakeWriter w = serve("GET", path);
        EXPECT_EQ(w.status, 200) << path;
        EXPECT_EQ(w.body, body) << path;
        EXPECT_EQ(w.sentHeader("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_FALSE(w.sentHeader("Last-Modified").empty()) << path;
    }
}

TEST_F(StaticFiles, LocalRedirects) {
    dir.file("index.html", "root page");
    dir.file("app.js", "x");
    dir.dir("docs");
    dir.dir("a b#1");
    dir.file("sub/x y.js", "x");
    // Locations are relative and resolve against the requested path. From "/docs", "docs/" leads
    // to "/docs/"; from "/app.js/", the base is the directory "/app.js/", so "../app.js" climbs
    // back to "/app.js". The query is carried over unchanged. The docs directory holds no
    // index.html, yet asking for one there still redirects.
    const struct {
        const char* path;
        const char* query;
        const char* location;
    } cases[] = {
        {"/index.html", "", "./"},
        {"/index.html", "x=1", "./?x=1"},
        {"/docs/index.html", "", "./"},  // before any file is looked at
        {"/docs", "", "docs/"},
        {"/docs", "a=1&b", "docs/?a=1&b"},
        {"/app.js/", "", "../app.js"},
        {"/sub/x y.js/", "", "../x%20y.js"},
        {"/a b#1", "", "a%20b%231/"},  // escaped, or "#" would end the path
        {"docs", "", "docs/"},         // a path without "/" gets one first
    };
    for (const auto& c : cases) {
        const FakeWriter w = serve("GET", c.path, {}, c.query);
        EXPECT_EQ(w.status, 301) << c.path;
        EXPECT_EQ(w.sentHeader("Location"), c.location) << c.path;
        EXPECT_EQ(w.body, "") << c.path;
        EXPECT_FALSE(w.sent.has("Content-Type")) << c.path;
    }
}

TEST_F(StaticFiles, PathWithoutLeadingSlashIsServedAsRooted) {
    dir.file("a.jpg", "jpg");
    for (const auto& [given, rooted, body] :
         {std::tuple{"a.jpg", "/a.jpg", "jpg"}, {"", "/", ""}, {"/a.jpg", "/a.jpg", "jpg"}}) {
        // Checks the path helper on its own first, then the handler with the same input: an empty
        // path becomes "/" and a path that already has its slash is left as it is.
        EXPECT_EQ(endpoints::rootedPath(given), rooted);
        const http::Request r = makeRequest("GET", given);
        const FakeWriter w = serve(r);
        EXPECT_EQ(w.status, 200) << given;
        // The empty path ends at the root directory, which has no index file and so answers with a
        // listing. Its row leaves the body empty to skip this comparison.
        if (*body) {
            EXPECT_EQ(w.body, body) << given;
        }
        EXPECT_EQ(r.path, given) << "the request is only read";
    }
}

TEST_F(StaticFiles, RootThatIsAPlainFile) {
    dir.file("root.txt", "not a directory");
    // Replaces the fixture's handler with one whose root is a plain file. The root itself then
    // gives a server error, while a name below it is simply not found.
    handler = endpoints::staticFileHandler(utf8String(dir.at("root.txt")));
    const FakeWriter slash = serve("GET", "/");
    EXPECT_EQ(slash.status, 500);
    EXPECT_EQ(slash.body, "http: attempting to traverse a non-directory\n");
    const FakeWriter below = serve("GET", "/x");
    EXPECT_EQ(below.status, 404);
    EXPECT_EQ(below.body, "404 page not found\n");
}

// Names sort by byte value, so "Z" (0x5A) comes before "a" (0x61). Each name is encoded twice in
// different ways: percent escapes in the link, HTML escapes in the text. The apostrophe thus
// appears as "%27" in one and "&#39;" in the other. Directories get a trailing "/" in both.
TEST_F(StaticFiles, ListingIsSortedEscapedAndExact) {
    dir.file("list/b.txt", "");
    dir.file("list/Z.txt", "");
    dir.file("list/it's & co.txt", "");
    dir.file("list/caf\xC3\xA9.txt", "");
    dir.file("list/a b#1.txt", "");
    dir.dir("list/sub");
    const FakeWriter w = serve("GET", "/list/");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sentHeader("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(w.sentHeader("Last-Modified").empty());
    EXPECT_EQ(w.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"Z.txt\">Z.txt</a>\n"
              "<a href=\"a%20b%231.txt\">a b#1.txt</a>\n"
              "<a href=\"b.txt\">b.txt</a>\n"
              "<a href=\"caf%C3%A9.txt\">caf\xC3\xA9.txt</a>\n"
              "<a href=\"it%27s%20&%20co.txt\">it&#39;s &amp; co.txt</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "</pre>\n");
    // Unlike HEAD for a file, where nothing is written, a listing is written in full to the
    // writer.
    EXPECT_EQ(serve("HEAD", "/list/").body, w.body);  // the server drops it; the log counts it
}

// Calls the builder directly, since not every file system allows such names. A link "a:b" would be
// parsed as a URL with the scheme "a"; the "./" in front keeps it a relative path.
TEST(DirectoryListing, NamesThatLookLikeMarkupOrSchemes) {
    const std::string html = endpoints::directoryListingHtml({{"<b>\"x\"", false}, {"a:b", false}, {"d:", true}});
    EXPECT_NE(html.find("<a href=\"%3Cb%3E%22x%22\">&lt;b&gt;&#34;x&#34;</a>\n"), std::string::npos) << html;
    EXPECT_NE(html.find("<a href=\"./a:b\">a:b</a>\n"), std::string::npos) << html;
    EXPECT_NE(html.find("<a href=\"./d:/\">d:/</a>\n"), std::string::npos) << html;
}

// Only a plain file counts as an index. A directory of that name must not be served or end in an
// error; the parent is listed, with index.html shown as an ordinary subdirectory.
TEST_F(StaticFiles, DirectoryNamedIndexHtmlIsNoIndex) {
    dir.file("d/index.html/inner.txt", "");
    dir.file("d/other.txt", "");
    const FakeWriter w = serve("GET", "/d/");
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(w.body.find("<a href=\"index.html/\">index.html/</a>"), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("other.txt"), std::string::npos) << w.body;
}

// A listing is revalidated like a file: 304 only while the directory has not
// changed since the date the browser holds.
TEST_F(StaticFiles, ListingRevalidatesByModificationTime) {
    dir.file("list/a.txt", "");
    const FakeWriter first = serve("GET", "/list/");
    // The directory's time is whatever the file system gave it, so the test reads it from the
    // first reply and works with offsets from it.
    const std::string lastModified = first.sentHeader("Last-Modified");
    const auto mod = http::parseHttpDate(lastModified);
    ASSERT_TRUE(mod) << lastModified;

    const FakeWriter same = serve("GET", "/list/", {{"If-Modified-Since", lastModified}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_FALSE(same.sent.has("Content-Type"));
    // A date later than the modification time also counts as unchanged, and HEAD is treated like
    // GET here.
    EXPECT_EQ(serve("HEAD", "/list/", {{"If-Modified-Since", http::formatHttpDate(*mod + 60)}}).status, 304);

    // Changed after the browser's date: a fresh listing.
    const FakeWriter older = serve("GET", "/list/", {{"If-Modified-Since", http::formatHttpDate(*mod - 1)}});
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body, first.body);
    // If-Modified-Since applies to GET and HEAD only, so a POST with the same date gets the full
    // listing.
    EXPECT_EQ(serve("POST", "/list/", {{"If-Modified-Since", lastModified}}).status, 200);
}

TEST_F(StaticFiles, FileRevalidation) {
    dir.file("app.js", "body");
    dir.modTime("app.js", 784111777);
    const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
    FakeWriter w;
    // Set before the handler runs, to show that a 304 drops the headers describing a body but
    // keeps those put there by an outer layer.
    w.live.set("Cache-Control", "no-cache");
    http::Request r = makeRequest("GET", "/app.js", {{"If-Modified-Since", at}});
    run(handler, w, r);
    EXPECT_EQ(w.status, 304);
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.sent.has("Content-Type"));
    EXPECT_FALSE(w.sent.has("Content-Length"));
    EXPECT_EQ(w.sentHeader("Last-Modified"), at);
    EXPECT_EQ(w.sentHeader("Cache-Control"), "no-cache");

    // Only one condition is sent per row. A date one second before the modification time means the
    // file has changed since, and an unreadable date is ignored; both give the whole file.
    // If-None-Match "*" matches any existing file: GET and HEAD turn that into 304, other methods
    // into 412. If-Unmodified-Since with the earlier date fails, hence 412.
    const struct {
        const char* method;
        std::pair<std::string, std::string> header;
        int status;
        const char* body;
    } cases[] = {
        {"POST", {"If-Modified-Since", at}, 200, "body"},
        {"GET", {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}, 200, "body"},
        {"GET", {"If-Modified-Since", "garbage"}, 200, "body"},
        {"GET", {"If-Match", "\"tag\""}, 412, ""},
        {"DELETE", {"If-None-Match", "*"}, 412, ""},
        {"HEAD", {"If-None-Match", "*"}, 304, ""},
        {"GET", {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}, 412, ""},
    };
    for (const auto& c : cases) {
        const FakeWriter x = serve(c.method, "/app.js", {c.header});
        EXPECT_EQ(x.status, c.status) << c.method << " " << c.header.first << ": " << c.header.second;
        EXPECT_EQ(x.body, c.body) << c.method << " " << c.header.first;
        if (c.status == 412) {
            // A failed precondition still tells the client the file's current date.
            EXPECT_EQ(x.sentHeader("Last-Modified"), at);
        }
    }
}

// A modification time of zero is treated as unknown. Without that rule the 1994 date, being later
// than 1970, would produce a 304 here.
TEST_F(StaticFiles, EpochModificationTimeSendsNoLastModified) {
    dir.file("old.txt", "old");
    dir.modTime("old.txt", 0);
    const FakeWriter w = serve("GET", "/old.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(w.sent.has("Last-Modified"));
    EXPECT_EQ(w.body, "old");
}

TEST_F(StaticFiles, ContentTypeByExtensionElseSniffed) {
    dir.file("README", "Just some plain text.\n");
    // The length is passed explicitly because the data holds a zero byte; without it the string
    // would end after "wOF2".
    dir.file("font.woff2", std::string("wOF2\x00\x01\x02\x03\xff\xfe", 10));
    // Upper case and false content together show that the extension is matched without regard to
    // case and wins over the bytes.
    dir.file("LOGO.PNG", "not really a png");
    dir.file("page.htm", "<p>");
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/README", "text/plain; charset=utf-8"},
        {"/font.woff2", "font/woff2"},  // the sniffer knows the font signature
        {"/LOGO.PNG", "image/png"},
        {"/page.htm", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const FakeWriter w = serve("GET", c.path);
        EXPECT_EQ(w.status, 200) << c.path;
        EXPECT_EQ(w.sentHeader("Content-Type"), c.type) << c.path;
    }
    // Sniffing reads the start; the whole file still goes out.
    const FakeWriter readme = serve("GET", "/README");
    EXPECT_EQ(readme.body, "Just some plain text.\n");
}

TEST_F(StaticFiles, UnknownBinaryIsOctetStream) {
    std::string binary(2000, '\0');
    // Multiplying by 7, which is odd, steps through all 256 byte values before repeating, so zero
    // bytes and bytes above 0x7F are covered. Any text conversion on the way out would change the
    // body.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    dir.file("blob.bin", binary);
    const FakeWriter w = serve("GET", "/blob.bin");
    EXPECT_EQ(w.sentHeader("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.body, binary);
}

TEST_F(StaticFiles, RefusedAndMissingNamesAreNotFound) {
    using namespace std::string_literals;
    // This file exists so that "/ok.txt\0" means something: if the path were cut at the zero byte,
    // the request would find it and return 200.
    dir.file("ok.txt", "ok");
    // Where the file system allows these names, the files exist: only the refusal keeps them out.
    if (!platform::testing::shareModesApply()) {
        for (const char* name : {"con.png", "a:b", "nul.txt", "COM1", "lpt\xC2\xB9"}) dir.file(name, "device");
        dir.file("x\\y", "backslash");
    }
    // The "s" suffix matters for the name with the zero byte, since a string built from a plain
    // pointer would lose it. The bytes C2 B9 are a superscript one, which Windows accepts as a
    // digit in device names. Refused and missing names get identical replies, so the client cannot
    // tell them apart.
    for (const std::string& path : {"/con.png"s, "/a:b"s, "/x\\y"s, "/nul.txt"s, "/COM1"s, "/lpt\xC2\xB9"s,
                                    "/ok.txt\0"s, "/sub/CONOUT$"s, "/missing.txt"s, "/missing/deeper.txt"s}) {
        const FakeWriter w = serve("GET", path);
        EXPECT_EQ(w.status, 404) << path;
        EXPECT_EQ(w.body, "404 page not found\n") << path;
        EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8") << path;
        EXPECT_EQ(w.sentHeader("X-Content-Type-Options"), "nosniff") << path;
    }
}

// Looking up a name below a plain file fails with a different system error than a missing name,
// but the answer has to be the same 404.
TEST_F(StaticFiles, FileUsedAsDirectoryIsNotFound) {
    dir.file("file.txt", "x");
    const FakeWriter w = serve("GET", "/file.txt/inner.txt");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
}

// Calls the status chooser directly with paths whose open is taken to have failed. It goes through
// the leading parts in order: a plain file gives 404, while a part that cannot be looked up, or
// directories all the way, gives 500. In "d/file.txt" the name is missing inside d, so the plain
// file of the same name at the top does not matter.
TEST_F(StaticFiles, LeadingPartsDecideBetweenNotFoundAndServerError) {
    dir.file("file.txt", "x");
    dir.file("d/inner.txt", "x");
    auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    // 100 KB paths, far beyond what any system takes as one name. The walk
    // must stop at the part that decides instead of holding every prefix.
    const std::string longTail = repeat("a/", 50000);
    struct Case {
        std::string path;
        int status;
    };
    std::vector<Case> cases = {
        {"file.txt/x", 404},             // a plain file where a directory should be
        {"d/file.txt", 500},             // the lookup fails before any plain file
        {"d", 500},                      // every part a directory
        {"file.txt", 404},               // the file itself, e.g. held without read sharing
        {"file.txt/" + longTail, 404},   // decided early, whatever follows
        {"d/" + longTail, 500},          // d/a does not exist
    };
    // Directories until the name is too long for the system, so the walk
    // ends at the system's limit, not at the path's end. Windows stops at
    // MAX_PATH; Wine, which runs the Windows build here, has no such limit
    // and takes quadratic time over "." elements, so this case is POSIX's.
    if (platform::joinPath("a", "b") == "a/b") cases.push_back({"d/" + repeat("./", 50000) + "inner.txt", 500});
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        // The message shows just the first 40 characters and the size, because a failing row could
        // otherwise print 100 KB.
        EXPECT_EQ(endpoints::statusForOtherOpenFailure(utf8String(dir.path()) + "/" + c.path), c.status)
            << c.path.substr(0, 40) << " (" << c.path.size() << " bytes)";
    }
    // A hang check, not a benchmark: holding every prefix took minutes and gigabytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Windows: a file another process holds without read sharing fails to
// open with a sharing violation, and is reported as not found.
TEST_F(StaticFiles, FileHeldWithoutReadSharingIsNotFound) {
    if (!platform::testing::shareModesApply()) GTEST_SKIP() << "no share modes on this system";
    dir.file("busy.jpg", "jpg");
    auto held = platform::testing::holdOpen(utf8String(dir.at("busy.jpg")), {false, false, false});
    // Stops here if the file could not be held; the request would then succeed and the failure
    // below would point at the wrong cause. The hold has to last until the request is done.
    ASSERT_FALSE(held.error) << held.error.message();
    const FakeWriter w = serve("GET", "/busy.jpg");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
}

// Both the directory and the file name contain UTF-8 sequences of two and three bytes, which have
// to reach the file system as the same characters and not as bytes of a local code page.
TEST_F(StaticFiles, NonAsciiNamesReachTheFile) {
    dir.file("caf\xC3\xA9/m\xC3\xA9nu \xE2\x82\xAC.txt", "menu");
    const FakeWriter w = serve("GET", "/caf\xC3\xA9/m\xC3\xA9nu \xE2\x82\xAC.txt");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "menu");
}

// ---- byte ranges through the handler -------------------------------------

TEST_F(StaticFiles, SingleRanges) {
    const std::string data = numberedBytes(100);
    dir.file("f.txt", data);
    // With 100 bytes the last valid offset is 99. "-10" asks for the final ten, starting at 100 -
    // 10 = 90, and "95-" runs to the end. Two full ranges add up to 200 bytes, more than the file,
    // so the whole file is sent with 200. A range starting at 100 overlaps nothing and its 416
    // reports the size; a malformed one gives 416 without Content-Range.
    const struct {
        const char* range;
        int status;
        const char* contentRange;
        std::string body;
    } cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", data.substr(0, 10)},
        {"bytes=-10", 206, "bytes 90-99/100", data.substr(90)},
        {"bytes=95-", 206, "bytes 95-99/100", data.substr(95)},
        {"bytes=0-99,0-99", 200, "", data},
        {"bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"bytes=x", 416, "", "invalid range\n"},
    };
    for (const auto& c : cases) {
        const FakeWriter w = serve("GET", "/f.txt", {{"Range", c.range}});
        EXPECT_EQ(w.status, c.status) << c.range;
        EXPECT_EQ(w.sentHeader("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(w.body, c.body) << c.range;
        if (c.status != 416) {
            EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(c.body.size())) << c.range;
            EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8") << c.range;
            EXPECT_EQ(w.sentHeader("Accept-Ranges"), "bytes") << c.range;
        } else {
            // An error reply must not keep headers that were meant for the file.
            EXPECT_FALSE(w.sent.has("Accept-Ranges")) << c.range;
        }
    }
    // HEAD honours the range too: the length is that of the slice, not of the file.
    const FakeWriter head = serve("HEAD", "/f.txt", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.sentHeader("Content-Length"), "10");
    EXPECT_EQ(head.body, "");
}

// No range can overlap zero bytes, but an empty file answers 200 with an empty body where a longer
// file would answer 416.
TEST_F(StaticFiles, RangeOnEmptyFileIsIgnored) {
    dir.file("empty.txt", "");
    const FakeWriter w = serve("GET", "/empty.txt", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.sentHeader("Content-Length"), "0");
}

// The range is used only if the date equals the modification time exactly. A tag, an unreadable
// date or a date one second off makes the handler ignore the range and send all 100 bytes, so a
// client never joins pieces of two versions.
TEST_F(StaticFiles, IfRangeDecidesWhetherRangeCounts) {
    dir.file("f.txt", numberedBytes(100));
    dir.modTime("f.txt", 784111777);
    const struct {
        const char* ifRange;
        int status;
    } cases[] = {
        {"\"some-tag\"", 200},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 206},
        {"Sun, 06 Nov 1994 08:49:36 GMT", 200},
        {"not a date", 200},
    };
    for (const auto& c : cases) {
        const FakeWriter w = serve("GET", "/f.txt", {{"Range", "bytes=0-9"}, {"If-Range", c.ifRange}});
        EXPECT_EQ(w.status, c.status) << c.ifRange;
        EXPECT_EQ(w.body.size(), c.status == 206 ? 10u : 100u) << c.ifRange;
    }
}

TEST_F(StaticFiles, SeveralRangesMakeAnExactMultipartBody) {
    const std::string data = numberedBytes(100);
    dir.file("f.txt", data);
    // The ranges are deliberately out of order and one follows a space: parts must come back in
    // the order asked for, not sorted by offset.
    const FakeWriter w = serve("GET", "/f.txt", {{"Range", "bytes=50-59, 0-9,95-"}});
    EXPECT_EQ(w.status, 206);
    const std::string type = w.sentHeader("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    // The prefix is tested first, so substr is not reached when the type is shorter than the
    // prefix, which would throw.
    ASSERT_TRUE(type.starts_with(prefix) && isBoundary(type.substr(prefix.size()))) << type;
    const std::string b = type.substr(prefix.size());
    const std::string part = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // Builds the whole body by hand. The first delimiter has no line break before it, later ones
    // do, and the last ends in "--".
    const std::string expected = "--" + b + "\r\nContent-Range: bytes 50-59/100" + part + data.substr(50, 10) +
                                 "\r\n--" + b + "\r\nContent-Range: bytes 0-9/100" + part + data.substr(0, 10) +
                                 "\r\n--" + b + "\r\nContent-Range: bytes 95-99/100" + part + data.substr(95) +
                                 "\r\n--" + b + "--\r\n";
    EXPECT_EQ(w.body, expected);
    // The announced length covers delimiters and part headers as well as the 25 bytes of file
    // data.
    EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(expected.size()));
    // With several parts the range belongs in each part's own header, not in the reply's.
    EXPECT_FALSE(w.sent.has("Content-Range"));

    const FakeWriter again = serve("GET", "/f.txt", {{"Range", "bytes=0-9,5-14"}});
    EXPECT_NE(again.sentHeader("Content-Type"), type);  // a fresh boundary per reply
    EXPECT_EQ(again.sentHeader("Content-Length"), std::to_string(again.body.size()));
}

// ---- streaming -----------------------------------------------------------

TEST_F(StaticFiles, LargeFileIsStreamedInBoundedChunks) {
    // The extra 7 bytes keep the size from being a multiple of the chunk size, so a short final
    // write is covered. At no more than 64 KB each, 1000007 bytes need at least 16 writes.
    const std::string data = numberedBytes(1000 * 1000 + 7);
    dir.file("big.bin", data);
    const FakeWriter w = serve("GET", "/big.bin");
    EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(data.size()));
    // Compared as a boolean so that a failure does not print a megabyte of data.
    EXPECT_TRUE(w.body == data);
    EXPECT_GT(w.writeSizes.size(), 10u);
    for (std::size_t size : w.writeSizes) EXPECT_LE(size, 64u * 1024u);
}

// Every body leaves as one file range, whatever its size or type: what
// passes through the program, and when, is the connection's matter.
TEST_F(StaticFiles, EveryBodyLeavesAsOneFileRange) {
    using Sends = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Each expected pair is an offset and a length, not an end: "bytes=1000-1999" becomes {1000,
    // 1000}, and "50000-" in 102400 bytes becomes {50000, 52400}. For the names without an
    // extension the handler has to look at the content first, and the single pair from offset 0
    // shows that this neither splits the body nor shifts its start.
    struct Case {
        const char* name;
        std::size_t size;
        std::string range;
        Sends fileWrites;
    } cases[] = {
        {"sniffed", 100 * 1024, "", {{0, 100 * 1024}}},
        {"sniffed-small", 2048, "", {{0, 2048}}},
        {"typed.css", 100 * 1024, "", {{0, 100 * 1024}}},
        {"ranged.bin", 100 * 1024, "bytes=1000-1999", {{1000, 1000}}},
        {"two-ranges.bin", 100 * 1024, "bytes=0-9,50000-", {{0, 10}, {50000, 100 * 1024 - 50000}}},
    };
    for (const Case& c : cases) {
        const std::string data = numberedBytes(c.size);
        dir.file(c.name, data);
        FakeWriter w;
        // Lets the writer take file ranges and record them in fileWrites.
        w.sendsFiles = true;
        http::Request r = c.range.empty() ? makeRequest("GET", std::string("/") + c.name)
                                          : makeRequest("GET", std::string("/") + c.name, {{"Range", c.range}});
        run(handler, w, r);
        EXPECT_EQ(w.status, c.range.empty() ? 200 : 206) << c.name;
        if (c.range.empty()) {
            EXPECT_TRUE(w.body == data) << c.name;
        }
        EXPECT_EQ(w.fileWrites, Sends(c.fileWrites)) << c.name;
    }
}

TEST_F(StaticFiles, GrowingFileIsCutAtTheAnnouncedLength) {
    const std::string data = numberedBytes(200 * 1024);
    dir.file("grow.bin", data);
    FakeWriter w;
    // The hook acts on the first write only, when the length has already been announced. The file
    // then grows from 200 KB to 500 KB, and sending until end of file would overrun
    // Content-Length.
    w.onWrite = [&](std::size_t index) {
        if (index != 0) return;
        std::ofstream out(dir.at("grow.bin"), std::ios::binary | std::ios::app);
        out << std::string(300 * 1024, 'G');
    };
    http::Request r = makeRequest("GET", "/grow.bin");
    run(handler, w, r);
    EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(w.body == data);
}

TEST_F(StaticFiles, ShrinkingFileEndsTheBodyEarly) {
    const std::string data = numberedBytes(200 * 1024);
    dir.file("shrink.bin", data);
    FakeWriter w;
    // Chunks hold at most 64 KB, so the first write cannot yet contain anything past the new end
    // at 100 KB. What follows is read after the cut, and the body stops there without padding
    // although 200 KB were announced.
    w.onWrite = [&](std::size_t index) {
        if (index == 0) fs::resize_file(dir.at("shrink.bin"), 100 * 1024);
    };
    http::Request r = makeRequest("GET", "/shrink.bin");
    run(handler, w, r);
    EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(w.body == data.substr(0, 100 * 1024)) << w.body.size();
}

TEST_F(StaticFiles, FailedWriteStopsTheBody) {
    dir.file("big.bin", numberedBytes(500 * 1024));
    FakeWriter w;
    // The status and headers are out by the time the write fails, so the reply stays a 200. The
    // single recorded write shows that the handler does not go on reading a 500 KB file for a
    // connection that is gone.
    w.acceptLimit = 300;  // fails within the first write
    http::Request r = makeRequest("GET", "/big.bin");
    run(handler, w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.writeSizes.size(), 1u);
    EXPECT_EQ(w.body.size(), 300u);
}

// Interleaved requests for one file each read through their own handle.
TEST_F(StaticFiles, HandlesManyRequestsAtOnce) {
    const std::string data = numberedBytes(300 * 1024);
    dir.file("shared.bin", data);
    asio::io_context io;
    std::vector<FakeWriter> writers(8);
    // Yielding at each write lets the eight coroutines take turns on the one thread. A shared file
    // position would then mix up their offsets and damage the bodies.
    for (auto& w : writers) w.yieldEachWrite = true;
    std::vector<http::Request> requests;
    // All requests are stored before the first coroutine starts, because the handler takes them by
    // reference and a growing vector would move them.
    for (std::size_t i = 0; i < writers.size(); ++i) requests.push_back(makeRequest("GET", "/shared.bin"));
    for (std::size_t i = 0; i < writers.size(); ++i) asio::co_spawn(io, handler(writers[i], requests[i]), asio::detached);
    // Returns once all eight coroutines have finished, so the bodies are complete when they are
    // compared.
    io.run();
    for (const auto& w : writers) EXPECT_TRUE(w.body == data);
}

}  // namespace
