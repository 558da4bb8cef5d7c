// Start-up: command line, the web root and the IPC directory, the thumbnails
// directory, the route table, the listening socket, the readiness heartbeat,
// then serving on this thread for the rest of the process's life.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "endpoints/routes.hpp"
#include "http/server.hpp"
#include "ipc/ipc_dir.hpp"
#include "ipc/ready_heartbeat.hpp"
#include "ipc/status_watcher.hpp"
#include "log/log.hpp"
#include "platform/file_send.hpp"
#include "platform/platform.hpp"

namespace {

// Ends the process: no clean-up, nothing removed. The log's lines leave from
// a thread of their own; those still waiting get up to 2 s, enough for a
// reader that is only slow, while a pipe nobody reads cannot keep the process.
[[noreturn]] void endProcess(int status) {
    (void)logging::flushStderr(std::chrono::seconds(2));
    std::_Exit(status);
}

[[noreturn]] void fail() { endProcess(1); }

}  // namespace

int main(int argc, char** argv) {
    platform::initProcess();
    // Many client connections must not take the descriptors the heartbeat
    // and the IPC files need; a failure leaves the old limit, which the
    // server's connection cap follows.
    (void)platform::raiseOpenFileLimit();

    const cli::ParseOutcome parsed = cli::parseCommandLine(platform::commandLineArguments(argc, argv));
    if (parsed.kind != cli::ParseOutcome::Kind::run) {
        logging::enqueueStderr(parsed.stderrText);
        endProcess(parsed.exitStatus);
    }
    const cli::Options& options = parsed.options;

    const std::string ipcDir = ipc::computeIpcDir();

    std::string webRoot = options.web;
    if (webRoot.empty()) {
        auto [exe, error] = platform::executablePath();
        if (error) {
            logging::logf("[helper] executablePath failed: %v", error);
            fail();
        }
        webRoot = platform::joinPath(platform::directoryOf(exe), "web");
    }

    // Private: another user must not be able to plant or read the files
    // that the plugin trusts (a link at a request name, a FIFO as a response).
    const std::string thumbsDir = platform::joinPath(ipcDir, "thumbs");
    for (const std::string& dir : {ipcDir, thumbsDir}) {
        if (text::Error error = platform::makePrivateDirectory(dir)) {
            logging::logf("[helper] mkdir failed: %v", error);
            fail();
        }
    }

    const auto statusWatcher = ipc::StatusWatcher::make(ipcDir);
    http::Server server(endpoints::routeTable({webRoot, thumbsDir, ipcDir, {}, statusWatcher, {}}));

    if (text::Error error = server.listen(options.port)) {
        logging::logf("[helper] listen error: %v", error);
        fail();
    }

    ipc::startReadyHeartbeat(options.port, ipcDir);

    logging::logf("[helper] version %s", options.version);
    logging::logf("[helper] listening on %s web_root=%s ipc_dir=%s pid=%d", server.address(), webRoot, ipcDir,
                  platform::processId());
    const platform::FileSendPath& fileSends = platform::fileSendPath();
    logging::logf("[helper] file bodies path=%s reason=%s", fileSends.name, fileSends.reason);
    // The plugin's heartbeat is watched, and its faults logged, whether or
    // not a browser listens; the watch starts with serve().
    statusWatcher->runForGood(server.executor());

    text::Error error = server.serve();
    logging::logf("[helper] serve error: %v", error);
    fail();
}
