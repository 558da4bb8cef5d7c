/*
 * Checks path cleaning, percent escaping and its reverse, HTML escaping and query parsing, mainly
 * through tables of inputs and exact results. Bad escapes are treated in two ways: unescaping a
 * path fails as a whole, while query parsing drops the faulty pair and keeps the others. A '+'
 * stays as it is in a path but becomes a space in a query.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include "text/path.hpp"

namespace {

using namespace std::string_literals;

// A ".." removes the segment before it and is dropped at the root, while "..x" and "..." are
// ordinary names. In "/../../a/..x/../b" the first two go, the third removes "..x", and "/a/b"
// remains.
TEST(Url, CleansPaths) {
    struct Case {
        const char* input;
        const char* route;  // cleanRoutePath: a trailing "/" stays
        const char* slash;  // cleanRootedSlashPath: it goes
    } cases[] = {
        {"", "/", "/"},
        {"/", "/", "/"},
        {"a", "/a", "/a"},
        {"thumbs/", "/thumbs/", "/thumbs"},
        {"//", "/", "/"},
        {"//status", "/status", "/status"},
        {"/a//b///c", "/a/b/c", "/a/b/c"},
        {"/a/./b", "/a/b", "/a/b"},
        {"/a/.", "/a", "/a"},
        {"/a/./", "/a/", "/a"},
        {"/assets/../status", "/status", "/status"},
        {"/a/b/..", "/a", "/a"},
        {"/a/b/../", "/a/", "/a"},
        {"/a/..", "/", "/"},
        {"/a/../", "/", "/"},
        {"/..", "/", "/"},
        {"/../../a/..x/../b", "/a/b", "/a/b"},
        {"..", "/", "/"},
        {"/.../..a/b..", "/.../..a/b..", "/.../..a/b.."},
        {"/a/b/", "/a/b/", "/a/b"},
        {"/a b/%2e%2e", "/a b/%2e%2e", "/a b/%2e%2e"},  // cleaning is on decoded paths
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::cleanRoutePath(c.input), c.route) << c.input;
        EXPECT_EQ(text::cleanRootedSlashPath(c.input), c.slash) << c.input;
    }
}

TEST(Url, EscapesPaths) {
    struct Case {
        std::string input;
        const char* escaped;
    } cases[] = {
        {"/thumbs/", "/thumbs/"},
        {"/AZaz09-._~", "/AZaz09-._~"},
        {"/:@$&+,;=", "/:@$&+,;="},
        {"/a b", "/a%20b"},
        {"/?#%", "/%3F%23%25"},
        {"/!'()*", "/%21%27%28%29%2A"},
        {"/\"<>\\^`{|}[]", "/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"/\x01\x1F\x7F"s, "/%01%1F%7F"},
        {"/\x00"s, "/%00"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {"/\xFF", "/%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::escapePath(c.input), c.escaped) << c.input;
}

TEST(Url, UnescapesPaths) {
    EXPECT_EQ(http::unescapePath("/a%20b/%C3%a9"), "/a b/\xC3\xA9");
    EXPECT_EQ(http::unescapePath("/a+b"), "/a+b");
    // An escaped slash becomes a real separator, so the result no longer shows which slash was
    // escaped.
    EXPECT_EQ(http::unescapePath("/%2F%00"), "//\0"s);
    EXPECT_EQ(http::unescapePath(""), "");
    // A '%' needs two hex digits after it; in "/%%41" the second '%' stands where a digit must be.
    for (const char* bad : {"%", "/%4", "/%zz", "/%g0", "/a%2", "/%%41"}) {
        EXPECT_FALSE(http::unescapePath(bad).has_value()) << bad;
    }
}

TEST(Url, EscapeThenUnescapeGivesBackEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string escaped = http::escapePath(all);
    for (const char c : escaped) {
        const auto u = static_cast<unsigned char>(c);
        // A bare '?' or '#' would end the path in a URL, so neither may appear, nor a space,
        // control or non-ASCII byte.
        EXPECT_TRUE(u > 0x20 && u < 0x7F && c != '?' && c != '#') << int{u};
    }
    EXPECT_EQ(http::unescapePath(escaped), all);
}

TEST(Url, EscapesHtml) {
    EXPECT_EQ(http::htmlEscape("<a href=\"x?a=1&b='2'\">"),
              "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
    // Text that is already escaped is escaped again, so the function must be applied exactly once.
    EXPECT_EQ(http::htmlEscape("&amp;"), "&amp;amp;");
    EXPECT_EQ(http::htmlEscape("plain /path \xC3\xA9"), "plain /path \xC3\xA9");
}

// The query is cut at '&', each piece at its first '=', and only then decoded, so "a+b%3D=c" has
// the key "a b=". A piece with a ';' or a bad escape is left out and an empty piece adds nothing,
// but "=" gives a pair of empty strings.
TEST(Url, ParsesQueries) {
    using Pairs = http::QueryPairs;
    struct Case {
        const char* query;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"type=ping", {{"type", "ping"}}},
        {"&&type=ping&", {{"type", "ping"}}},
        {"type=ping;x=1", {}},
        {"type=ping&x=1;y=2", {{"type", "ping"}}},
        {"a;", {}},
        {"type=ping&n=%zz&m=7", {{"type", "ping"}, {"m", "7"}}},
        {"a=%4&b=%&c=%41", {{"c", "A"}}},
        {"%zz=1&k=2", {{"k", "2"}}},
        {"type=hello+world&t=hello%20world", {{"type", "hello world"}, {"t", "hello world"}}},
        {"plus=%2B5&space=+5", {{"plus", "+5"}, {"space", " 5"}}},
        {"a+b%3D=c", {{"a b=", "c"}}},
        {"expr=a=b=c", {{"expr", "a=b=c"}}},
        {"=5", {{"", "5"}}},
        {"=", {{"", ""}}},
        {"flag", {{"flag", ""}}},
        {"flag=", {{"flag", ""}}},
        {"k=1&k=2&K=3", {{"k", "1"}, {"k", "2"}, {"K", "3"}}},
        {"h=%e9%C3%A9&bad=%ff", {{"h", "\xE9\xC3\xA9"}, {"bad", "\xFF"}}},  // no UTF-8 check
        {"nul=%00", {{"nul", "\0"s}}},
        {"q=a?b/c", {{"q", "a?b/c"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(http::parseQuery(c.query), c.pairs) << c.query;
}

TEST(Url, ParsesManyPairsWithoutLimit) {
    std::string query;
    for (int i = 0; i < 5000; ++i) query.append("k").append(std::to_string(i)).append("=").append(std::to_string(i)).append("&");
    const auto pairs = http::parseQuery(query);
    // The trailing '&' adds no pair, so the count is exact. ASSERT guards the call to back(),
    // which needs a non-empty list.
    ASSERT_EQ(pairs.size(), 5000u);
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"k4999", "4999"}));
}

TEST(Url, QueryValueGivesTheFirstValue) {
    const auto pairs = http::parseQuery("type=&type=ping&k=1&k=2&=5");
    // The first "type" is present but empty and still wins over "ping"; a missing key gives the
    // same empty value, so a caller cannot tell the two apart.
    EXPECT_EQ(http::queryValue(pairs, "type"), "");
    EXPECT_EQ(http::queryValue(pairs, "k"), "1");
    EXPECT_EQ(http::queryValue(pairs, ""), "5");
    EXPECT_EQ(http::queryValue(pairs, "K"), "");
    EXPECT_EQ(http::queryValue(pairs, "missing"), "");
}

}  // namespace
