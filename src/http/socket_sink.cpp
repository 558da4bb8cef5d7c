#include "http/socket_sink.hpp"

#include "log/log.hpp"

namespace http {

std::string stallText(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    const std::string amount = count % 1000 == 0 ? std::to_string(count / 1000) + "s" : std::to_string(count) + "ms";
    return "the client took no bytes of the reply for " + amount;
}

void FileSendSwitch::record(const FileSendOutcome& out) {
    if (out.noSuchCall && !copying_.exchange(true, std::memory_order_relaxed))
        logging::serverLine("http: files are copied to connections from now on: " + out.error.message());
}

FileSendSwitch& processFileSends() {
    static FileSendSwitch sends(platform::fileSendPath().bySystem);
    return sends;
}

}  // namespace http
