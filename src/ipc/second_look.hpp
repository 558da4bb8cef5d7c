#pragma once
// Which readings of the plugin's files may be told to anybody. A reading
// that finds the heartbeat missing or unreadable, where the last reading
// told did not, is held until a second reading at least secondLookDelay
// after it finds the same: a plugin whose language cannot rename over a file
// deletes the old heartbeat and renames the new one in a few milliseconds
// later, and a heartbeat rewritten in place can be caught half-written.
// Neither is the plugin going away. No clock of its own: every reading
// comes with the time it was made.
#include <chrono>
#include <cstdint>
#include <optional>

#include "ipc/plugin_report.hpp"

namespace ipc {

inline constexpr std::chrono::milliseconds secondLookDelay{200};

class SecondLook {
public:
    using Clock = std::chrono::steady_clock;

    struct Outcome {
        // The reading, once confirmed; while in doubt, the heartbeat last
        // told, aged to now (so a live one still turns stale on time), with
        // the close marker as this reading found it.
        PluginReading told;
        // While in doubt: when a reading can confirm it.
        std::optional<Clock::time_point> lookAgainAt;
    };

    // reading was made at `at`, when the wall clock said nowMs.
    Outcome take(PluginReading reading, Clock::time_point at, std::int64_t nowMs);
    // Forgets what was told: the next reading is judged against "no
    // heartbeat", as at start-up.
    void reset();

private:
    PluginReading told_;  // no heartbeat until a reading says otherwise
    std::optional<Clock::time_point> doubtSince_;
};

}  // namespace ipc
