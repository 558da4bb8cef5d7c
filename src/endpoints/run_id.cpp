/*
 * Builds the id inside a function-local static, so the initialiser runs once even when threads
 * race, and later calls return that same string.
 */
#include "endpoints/run_id.hpp"

#include <chrono>

#include "platform/platform.hpp"

namespace endpoints {

const std::string& runId() {
    static const std::string id = [] {
        const auto startedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        return std::to_string(platform::processId()) + "-" + std::to_string(startedMs.count());
    }();
    return id;
}

}  // namespace endpoints
