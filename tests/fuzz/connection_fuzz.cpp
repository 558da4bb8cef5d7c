// A client's bytes through the real request loop and the real route table,
// over a scratch web root and IPC directory: whatever arrives, the loop ends,
// and what it wrote back is a sequence of replies.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "check.hpp"
#include "endpoints/routes.hpp"
#include "http/connection_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The scratch tree, made once per process: a few web files, a hashed asset,
// a subdirectory, a thumbnail, a plugin heartbeat, and a FIFO in each root,
// which must never be opened for reading.
fs::path scratch;

void removeScratch() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

http::Handler makeRoutes() {
    char pattern[] = "/tmp/helper-fuzz-connection.XXXXXX";
    scratch = ::mkdtemp(pattern);
    std::atexit(removeScratch);
    const fs::path web = scratch / "web";
    const fs::path ipcDir = scratch / "lr-marlowick";
    const fs::path thumbs = ipcDir / "thumbs";
    writeFile(web / "index.html", "<!doctype html><title>ui</title>");
    writeFile(web / "assets" / "app.3f2a9c1b.js", "console.log(1)");
    writeFile(web / "assets" / "data.bin", std::string(5000, '\x01'));
    writeFile(web / "noext", "plain text without an extension");
    writeFile(thumbs / "a.jpg", "\xFF\xD8\xFF\xE0 not really a jpeg");
    writeFile(ipcDir / "heartbeat.json", R"({"ts_ms":1,"prefetch_state":"idle"})");
    ::mkfifo((web / "pipe.html").c_str(), 0600);
    ::mkfifo((thumbs / "pipe.jpg").c_str(), 0600);
    // No plugin answers here: an action gets its 504 at once.
    return endpoints::routeTable({web.string(), thumbs.string(), ipcDir.string(), {0ms, 1ms}, nullptr, {}});
}

const http::Handler& routes() {
    static const http::Handler handler = makeRoutes();
    return handler;
}

// Short bounds: the whole input is there from the start, so only the
// lingering close would wait, and it need not here.
http::ServerLimits limits() {
    http::ServerLimits l;
    l.headTimeout = 1s;
    l.idleTimeout = 1s;
    l.lingerTime = 0ms;
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Each request logs a line.
    return fuzz::withStderrClosed(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One loop for every input, made before the routes and so outliving
    // them: the status watcher behind /events keeps its timers on the loop
    // of its first stream.
    static asio::io_context io;
    io.restart();
    const http::Handler& handler = routes();
    const std::string input(reinterpret_cast<const char*>(data), size);

    boost::beast::test::stream server(io), client(io);
    server.connect(client);
    server.append(input);
    server.close_remote();
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await http::serveStream(server, handler, limits());
            ended = true;
        },
        asio::detached);
    io.run();

    const std::string shownInput = fuzz::shown(input.substr(0, 200));
    CHECK(ended, "the request loop did not end on " + shownInput);
    // Whatever came back starts as a reply does.
    const std::string_view written = client.str();
    CHECK(written.empty() || written.starts_with("HTTP/1.1 ") || written.starts_with("HTTP/1.0 "),
          "the loop wrote " + fuzz::shown(written.substr(0, 80)) + " for " + shownInput);
    return 0;
}
