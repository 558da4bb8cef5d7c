#pragma once
// The records kept in the IPC files, with their JSON keys.
#include <array>
#include <cstdint>
#include <string>

#include "ipc/json_fields.hpp"

namespace ipc {

// helper-ready.json
struct readyRecord {
    std::int64_t TsMs = 0;
    std::int64_t Pid = 0;
    std::int64_t Port = 0;
};

// heartbeat.json, as far as liveness goes.
struct pluginHeartbeat {
    std::int64_t TsMs = 0;
};

// heartbeat.json, the UI settings the plugin publishes.
struct heartbeatExtras {
    std::string PrefetchState = "unknown";
    std::string ColorScheme;
    bool ShowMetadata = true;
    std::int64_t SettingsGeneration = 0;
};

inline std::array<FieldBinding, 3> jsonFields(readyRecord& r) {
    return {{{"ts_ms", &r.TsMs}, {"pid", &r.Pid}, {"port", &r.Port}}};
}

inline std::array<FieldBinding, 1> jsonFields(pluginHeartbeat& r) {
    return {{{"ts_ms", &r.TsMs}}};
}

inline std::array<FieldBinding, 4> jsonFields(heartbeatExtras& r) {
    return {{{"prefetch_state", &r.PrefetchState},
             {"color_scheme", &r.ColorScheme},
             {"show_metadata", &r.ShowMetadata},
             {"settings_generation", &r.SettingsGeneration}}};
}

}  // namespace ipc
