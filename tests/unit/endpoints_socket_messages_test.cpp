/*
 * Checks the JSON text that travels over the socket in both directions. Client messages go through
 * the parser, which yields an action, a focus request or a refusal with its reason. In the other
 * direction, outcomes built by hand are turned into reply, error and hello messages and compared
 * byte for byte. Nothing here opens a socket or touches a file, so each case stands on its own.
 */
#include "endpoints/socket_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ipc/json.hpp"

namespace {

using Kind = endpoints::SocketRequest::Kind;

TEST(SocketMessages, ClientMessagesAreReadOrRefusedWithAReason) {
    struct Case {
        std::string message;
        Kind kind;
        const char* id;     // the id read, also for a refusal
        const char* query;  // for an action
        const char* error;  // the start of the refusal's text
    } cases[] = {
        {R"({"type":"action","id":"7","query":"type=export&n=3"})", Kind::action, "7", "type=export&n=3", ""},
        {R"( {"query":"","id":"a b","type":"action","extra":[1]} )", Kind::action, "a b", "", ""},
        {R"({"type":"action","id":"q"})", Kind::action, "q", "", ""},
        {R"({"type":"focus","id":"~"})", Kind::focus, "~", "", ""},
        {R"({"type":"focus","id":"\u0041"})", Kind::focus, "A", "", ""},
        {R"({"type":"focus","id":")" + std::string(64, 'x') + R"("})", Kind::focus,
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "", ""},
        {"", Kind::invalid, "", "", "not JSON: "},
        {R"({"type":"focus","id":"1"} x)", Kind::invalid, "", "", "not JSON: "},
        {"null", Kind::invalid, "", "", "not a JSON object: the message is null"},
        {R"("focus")", Kind::invalid, "", "", "not a JSON object: the message is a string"},
        {R"({"type":"focus"})", Kind::invalid, "", "", "missing id"},
        {R"({"type":"focus","id":null})", Kind::invalid, "", "", "missing id"},
        {R"({"type":"focus","id":")" + std::string(65, 'x') + R"("})", Kind::invalid, "", "",
         "id must be 1 to 64 printable ASCII characters"},
        {R"({"type":"focus","id":"\u00e9"})", Kind::invalid, "", "", "id must be 1 to 64 printable ASCII"},
        {R"({"type":"focus","id":"a\u007f"})", Kind::invalid, "", "", "id must be 1 to 64 printable ASCII"},
        {R"({"type":"focus","id":["x"]})", Kind::invalid, "", "", "decode json: cannot store an array in field id"},
        {R"({"id":"k"})", Kind::invalid, "k", "", "missing type"},
        {R"({"type":"Focus","id":"k"})", Kind::invalid, "k", "", "unknown type \"Focus\": action or focus"},
        {R"({"type":1,"id":"k"})", Kind::invalid, "k", "", "decode json: cannot store the number 1 in field type"},
        {R"({"type":"action","id":"k","query":5})", Kind::invalid, "k", "", "decode json: cannot store the number 5"},
    };
    for (const Case& c : cases) {
        const endpoints::SocketRequest got = endpoints::parseSocketMessage(c.message);
        EXPECT_EQ(got.kind, c.kind) << c.message;
        EXPECT_EQ(got.id, c.id) << c.message;
        EXPECT_EQ(got.query, c.query) << c.message;
        // Only the start is compared, so an empty expected error matches any text. The next check
        // closes that gap: the error must be empty exactly when the message is accepted.
        EXPECT_TRUE(got.error.starts_with(c.error)) << c.message << " -> " << got.error;
        EXPECT_EQ(got.error.empty(), c.kind != Kind::invalid) << c.message;
    }
}

// Builds the outcome of an answered action. The status keeps its default, which the replies show
// as 200, and the fixed 12 ms makes their text predictable.
endpoints::ActionOutcome answered(std::string bytes) {
    endpoints::ActionOutcome out;
    out.elapsedMs = 12;
    // The bytes must be judged before the move below, which leaves the string without its content.
    out.fault = ipc::judgeJsonText(bytes);
    out.response = std::move(bytes);
    return out;
}

TEST(SocketMessages, ThePluginsAnswerGoesVerbatimAsTextOrAsBase64) {
    struct Case {
        // The string with a NUL needs its explicit length, or it would end there. The last literal
        // is split because "ab" would otherwise be read as further digits of the hex escape.
        std::string bytes;
        // Valid JSON is embedded as it came, outer spaces included. Other valid UTF-8 becomes an
        // escaped string; a leading byte order mark is enough to make {} such text. One bad byte
        // sends the whole answer as base64: C3 A9 FF 61 62 becomes "w6n/YWI=", including the part
        // that was valid.
        std::string expected;
    } cases[] = {
        {R"( {"a":[1,"<"]} )", R"({"type":"reply","id":"i","status":200,"server_roundtrip_ms":12,"plugin_response": {"a":[1,"<"]} })"},
        {"hello", R"({"type":"reply","id":"i","status":200,"server_roundtrip_ms":12,"plugin_text":"hello"})"},
        {"\xEF\xBB\xBF{}", R"({"type":"reply","id":"i","status":200,"server_roundtrip_ms":12,"plugin_text":")" "\xEF\xBB\xBF" R"({}"})"},
        {std::string("a\0\"b", 4), R"({"type":"reply","id":"i","status":200,"server_roundtrip_ms":12,"plugin_text":"a\u0000\"b"})"},
        {"\xFF", R"({"type":"reply","id":"i","status":200,"server_roundtrip_ms":12,"plugin_base64":"/w=="})"},
        {"\xC3\xA9\xFF" "ab", R"({"type":"reply","id":"i","status":200,"server_roundtrip_ms":12,"plugin_base64":"w6n/YWI="})"},
    };
    for (const Case& c : cases) {
        const std::string reply = endpoints::actionReply("i", answered(c.bytes));
        EXPECT_EQ(reply, c.expected);
        // An embedded answer must not break the message around it, so the reply as a whole is
        // checked as JSON.
        EXPECT_FALSE(ipc::checkJsonSyntax(reply)) << reply;
    }
}

TEST(SocketMessages, RepliesOtherThan200CarryTheBodyOfTheirEndpoint) {
    endpoints::ActionOutcome timedOut;
    timedOut.status = 504;
    timedOut.errorBody = R"({"error":"plugin did not respond","id":"1-2","elapsed_ms":60001})";
    EXPECT_EQ(endpoints::actionReply("a\"<", timedOut),
              R"({"type":"reply","id":"a\"\u003c","status":504,"body":{"error":"plugin did not respond","id":"1-2","elapsed_ms":60001}})");
    // A 204 has no body, so the member is left out instead of being sent empty.
    EXPECT_EQ(endpoints::focusReply("f", {}), R"({"type":"reply","id":"f","status":204})");
    EXPECT_EQ(endpoints::focusReply("f", {500, R"({"error":"marker write failed"})"}),
              R"({"type":"reply","id":"f","status":500,"body":{"error":"marker write failed"}})");
    // An empty id means that none could be read, and the message then has no id member.
    EXPECT_EQ(endpoints::errorMessage("", "missing id"), R"({"type":"error","error":"missing id"})");
    EXPECT_EQ(endpoints::errorMessage("x", "missing type"), R"({"type":"error","id":"x","error":"missing type"})");
    EXPECT_EQ(endpoints::helloMessage("12-34", 10000, 64),
              R"({"type":"hello","run":"12-34","keepalive_ms":10000,"max_in_flight":64})");
}

}  // namespace
