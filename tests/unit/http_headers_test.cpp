#include <gtest/gtest.h>

#include "http/headers.hpp"

namespace {

TEST(HeaderNames, CanonicalForm) {
    const struct {
        const char* given;
        const char* canonical;
    } cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"},
        {"ACCEPT-ranges", "Accept-Ranges"},  // upper case up to the dash, lower after it
        {"Content-type", "Content-Type"},
        {"Content-Type", "Content-Type"},  // already canonical: as given
        {"x-frame-options", "X-Frame-Options"},
        {"WWW-Authenticate", "Www-Authenticate"},
        {"-x", "-X"},
        {"a--b", "A--B"},
        {"sec-fetch-site2", "Sec-Fetch-Site2"},
        {"content type", "content type"},      // a space is no token character: as given
        {"x-\xC3\xA9t\xC3\xA9", "x-\xC3\xA9t\xC3\xA9"},  // neither is a byte above 0x7F
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http::canonicalHeaderName(c.given), c.canonical) << c.given;
}

TEST(HeaderNames, SetReplacesEveryValueInAnyCase) {
    http::Headers h;
    h.add("vary", "a");
    h.add("Cache-Control", "no-cache");
    h.add("VARY", "b");
    h.set("Vary", "c");
    ASSERT_EQ(h.fields().size(), 2u);
    EXPECT_EQ(h.fields()[0], (http::Headers::Field{"Cache-Control", "no-cache"}));
    EXPECT_EQ(h.fields()[1], (http::Headers::Field{"Vary", "c"}));  // moved to the end
    EXPECT_EQ(h.get("vary"), "c");
}

TEST(HeaderNames, LinesFollowEveryChange) {
    http::Headers h;
    h.add("content-type", "text/html");
    h.add("x-a", "1");
    h.add("Set-Cookie", "a=1");
    h.add("x-a", "2");
    h.add("content type", "odd");  // kept as given
    h.erase("X-A");                  // two fields, one in the middle: later ones shift
    h.add("Vary", "Origin");
    EXPECT_EQ(h.lines(), "Content-Type: text/html\r\nSet-Cookie: a=1\r\ncontent type: odd\r\nVary: Origin\r\n");
    EXPECT_EQ(h.get("set-cookie"), "a=1");
    EXPECT_EQ(h.get("vary"), "Origin");
    EXPECT_EQ(h.count("x-a"), 0u);
    EXPECT_EQ(h.fields().back(), (http::Headers::Field{"Vary", "Origin"}));
}

TEST(HeaderNames, AValueTakenFromTheSameMapSurvivesTheChange) {
    http::Headers h;
    h.add("Content-Type", std::string(600, 't'));  // past the first reserve, so a change reallocates
    h.add("Link", "<a>");
    h.set("Link", h.get("Content-Type"));
    h.add("Content-Location", h.get("Link"));
    EXPECT_EQ(h.get("Link"), std::string(600, 't'));
    EXPECT_EQ(h.get("Content-Location"), std::string(600, 't'));
    h.set("Link", h.get("Link").substr(0, 3));
    EXPECT_EQ(h.get("Link"), "ttt");
}

}  // namespace
