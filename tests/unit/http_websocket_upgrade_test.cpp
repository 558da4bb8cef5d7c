/*
 * These tests check which HTTP requests may turn into a WebSocket connection and what a refused
 * client is told. A helper builds a request that should be accepted, and each table row changes
 * one or two things in it, so a refusal can be traced to that change. The request goes through
 * checkWebSocketHandshake, whose empty result means acceptance and whose filled result carries a
 * status and a header name. A second test covers the token matching of comma-separated header
 * values on its own.
 */
#include "http/websocket_upgrade.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Starts from a complete valid handshake and applies the changes by header name. The name
// comparison is exact, so a change must spell the name as the defaults do, or both fields end up
// in the request.
http::Request handshake(std::vector<std::pair<std::string, std::string>> changes, std::string method = "GET",
                        int version = 11) {
    http::Request r;
    r.method = std::move(method);
    r.version = version;
    std::vector<std::pair<std::string, std::string>> fields{{"Host", "127.0.0.1:9417"},
                                                            {"Upgrade", "websocket"},
                                                            {"Connection", "Upgrade"},
                                                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                            {"Sec-WebSocket-Version", "13"}};
    for (auto& [name, value] : changes) {
        std::erase_if(fields, [&](const auto& f) { return f.first == name; });
        // An empty value leaves the header out altogether, so {"Upgrade", ""} tests a missing
        // header and not an empty one.
        if (!value.empty()) fields.emplace_back(name, value);
    }
    for (const auto& [name, value] : fields) r.headers.add(name, value);
    return r;
}

TEST(WebSocketHandshake, OnlyAVersion13UpgradeOverHttp11WithAProperKeyIsTaken) {
    struct Case {
        http::Request request;
        int status;  // 0: taken
        const char* header;
    } cases[] = {
        {handshake({}), 0, ""},
        {handshake({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}), 0, ""},
        {handshake({{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAw=="}}), 0, ""},
        {handshake({{"Upgrade", ""}}), 426, "Upgrade"},
        {handshake({{"Upgrade", "h2c"}}), 426, "Upgrade"},
        {handshake({{"Connection", "close"}}), 426, "Upgrade"},
        {handshake({{"Connection", "upgrades"}}), 426, "Upgrade"},
        {handshake({}, "POST"), 405, "Allow"},
        {handshake({}, "HEAD"), 405, "Allow"},
        {handshake({}, "GET", 10), 400, ""},
        {handshake({{"Sec-WebSocket-Version", "8"}}), 426, "Sec-WebSocket-Version"},
        {handshake({{"Sec-WebSocket-Version", ""}}), 426, "Sec-WebSocket-Version"},
        {handshake({{"Sec-WebSocket-Key", ""}}), 400, ""},
        {handshake({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ="}}), 400, ""},
        {handshake({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZR=="}}), 400, ""},  // bits past the 16th byte
        {handshake({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j*Q=="}}), 400, ""},
        {handshake({{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ=="}}), 400, ""},
    };
    // A proper key is 16 bytes in base64: 22 characters and "==". The last character adds only two
    // bits, so its low four must be zero: Q is 010000 and passes, R is 010001 and is refused.
    for (const Case& c : cases) {
        const auto refusal = http::checkWebSocketHandshake(c.request);
        std::string shown = c.request.method + " " + std::to_string(c.request.version);
        for (const auto& [name, value] : c.request.headers.fields()) (((shown += " | ") += name) += ": ") += value;
        ASSERT_EQ(refusal ? refusal->status : 0, c.status) << shown;
        if (refusal) {
            EXPECT_EQ(refusal->headerName, c.header) << shown;
        }
    }
    http::Request twice = handshake({});
    // Both keys are well formed, so only the repetition can cause the refusal.
    twice.headers.add("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAw==");
    EXPECT_EQ(http::checkWebSocketHandshake(twice)->status, 400);
}

TEST(WebSocketHandshake, HeaderListsMatchWholeTokensInAnyCase) {
    EXPECT_TRUE(http::headerListHas("keep-alive,  UPGRADE ", "upgrade"));
    EXPECT_TRUE(http::headerListHas("upgrade", "upgrade"));
    // "upgrade" is only a prefix here, so a substring search would wrongly match.
    EXPECT_FALSE(http::headerListHas("upgrade-insecure", "upgrade"));
    EXPECT_FALSE(http::headerListHas("", "upgrade"));
    EXPECT_FALSE(http::headerListHas(",,", "upgrade"));
}

}  // namespace
