// What the UI socket reads from a client's message, and the reply frames
// the same bytes would make as a plugin's answer: a message is either taken
// with a valid id or refused with a reason, and every frame the server
// builds is one JSON value in UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text_checks.hpp"
#include "endpoints/socket_messages.hpp"
#include "ipc/json.hpp"

namespace {

void checkFrame(const std::string& frame, const std::string& context) {
    CHECK(!ipc::checkJsonSyntax(frame), "not JSON: " + fuzz::shown(frame.substr(0, 200)) + " for " + context);
    CHECK(fuzz::validUtf8(frame), "not UTF-8: " + fuzz::shown(frame.substr(0, 200)) + " for " + context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string context = fuzz::shown(input.substr(0, 200));

    const endpoints::SocketRequest request = endpoints::parseSocketMessage(input);
    using Kind = endpoints::SocketRequest::Kind;
    if (request.kind == Kind::invalid) {
        CHECK(!request.error.empty(), "a refusal without a reason for " + context);
        CHECK(request.id.empty() || endpoints::isSocketMessageId(request.id), "a refusal kept a bad id for " + context);
        CHECK(request.query.empty(), "a refusal with a query for " + context);
        checkFrame(endpoints::errorMessage(request.id, request.error), context);
    } else {
        CHECK(endpoints::isSocketMessageId(request.id), "taken with a bad id for " + context);
        CHECK(request.error.empty(), "taken with an error for " + context);
        CHECK(request.kind == Kind::action || request.query.empty(), "a focus with a query for " + context);
        CHECK(fuzz::validUtf8(request.query), "the query is not UTF-8 for " + context);
    }

    // The same bytes as the plugin's answer, and as a refusal's id.
    endpoints::ActionOutcome answered;
    answered.fault = ipc::judgeJsonText(input);
    answered.response = input;
    checkFrame(endpoints::actionReply("i", answered), "the answer " + context);
    if (endpoints::isSocketMessageId(input)) checkFrame(endpoints::focusReply(input, {}), "the id " + context);
    return 0;
}
