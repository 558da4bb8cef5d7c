// The helper with the bounds a benchmark needs to set, which the real one
// keeps fixed: how many actions may wait for the plugin, how long they wait,
// and how many a socket may have in flight. Everything else is the helper's
// own route table, server and IPC directory. Not shipped; built on demand:
//
//     cmake --build build/native --target bench_helper
//     build/native/bench_helper -port 9417 -web DIR [-max-waiting N]
//                               [-timeout-ms N] [-max-in-flight N]
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "endpoints/routes.hpp"
#include "http/server.hpp"
#include "ipc/ipc_dir.hpp"
#include "ipc/status_watcher.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace {

[[noreturn]] void fail(std::string_view why) {
    platform::writeStderr("bench_helper: " + std::string(why) + "\n");
    std::_Exit(2);
}

std::int64_t number(std::string_view flag, const char* text) {
    std::int64_t value = 0;
    const std::string_view s = text ? text : "";
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < 0) {
        fail(std::string(flag) + " needs a whole number, not \"" + std::string(s) + "\"");
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    (void)platform::raiseOpenFileLimit();

    std::int64_t port = 9417;
    std::string webRoot;
    endpoints::RouteSettings settings;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (flag == "-port") {
            port = number(flag, value);
        } else if (flag == "-web" && value) {
            webRoot = value;
        } else if (flag == "-max-waiting") {
            settings.maxWaitingActions = static_cast<std::size_t>(number(flag, value));
        } else if (flag == "-timeout-ms") {
            settings.actionTiming.timeout = std::chrono::milliseconds(number(flag, value));
        } else if (flag == "-max-in-flight") {
            settings.socketLimits.maxInFlight = static_cast<std::size_t>(number(flag, value));
        } else {
            fail("unknown flag or missing value: " + std::string(flag));
        }
    }
    if (webRoot.empty()) fail("-web DIR is needed");

    settings.webRoot = webRoot;
    settings.ipcDir = ipc::computeIpcDir();
    settings.thumbsDir = platform::joinPath(settings.ipcDir, "thumbs");
    for (const std::string& dir : {settings.ipcDir, settings.thumbsDir}) {
        if (text::Error error = platform::makePrivateDirectory(dir)) fail(error.message());
    }
    settings.statusWatcher = ipc::StatusWatcher::make(settings.ipcDir);
    const auto watcher = settings.statusWatcher;
    http::Server server(endpoints::routeTable(std::move(settings)));
    if (text::Error error = server.listen(port)) fail(error.message());
    logging::logf("[helper] listening on %s (bench_helper)", server.address());
    watcher->runForGood(server.executor());
    const text::Error error = server.serve();
    fail(error.message());
}
