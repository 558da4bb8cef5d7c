/*
 * Words the stalled-reply error and keeps one process-wide flag that turns system file sends off
 * for good.
 */
#include "http/socket_sink.hpp"

#include <atomic>

#include "log/log.hpp"

namespace http {

std::string stallText(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    // Only whole seconds are shortened, so nothing is rounded: 30000 gives "30s", 1500 stays
    // "1500ms".
    const std::string amount = count % 1000 == 0 ? std::to_string(count / 1000) + "s" : std::to_string(count) + "ms";
    return "the client took no bytes of the reply for " + amount;
}

namespace {

std::atomic<bool> fileSendCallLacking{false};

}  // namespace

bool filesGoBySystem() {
    return platform::fileSendPath().bySystem && !fileSendCallLacking.load(std::memory_order_relaxed);
}

void fileSendCallMissing(const text::Error& why) {
    // The exchange returns the old value, so of several threads only the first logs.
    if (!fileSendCallLacking.exchange(true, std::memory_order_relaxed))
        logging::serverLine("http: files are copied to connections from now on: " + why.message());
}

}  // namespace http
