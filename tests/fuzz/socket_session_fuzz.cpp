// A tab's socket session driven by a script of client moves: messages of
// any bytes, and spells in which the client stops reading. Whatever comes,
// the session ends when the client leaves, reads nothing more while too
// much waits for a client that does not read, sends nothing while the
// connection may think it quiet, and every message it sends is a JSON object.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "../unit/endpoints_fake_writer.hpp"
#include "../unit/endpoints_memory_socket.hpp"
#include "check.hpp"
#include "endpoints/socket.hpp"
#include "ipc/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The smallest message the session sends in answer to one it read (a focus
// reply) and the bound tried here: while the client does not read, the
// session reads at most this many more messages.
constexpr std::size_t outboxLimit = 600;
constexpr int readsPastTheBound = static_cast<int>(outboxLimit / 40) + 2;

fs::path scratch;

void removeScratch() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

const std::string& ipcDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/helper-fuzz-session.XXXXXX";
        scratch = ::mkdtemp(pattern);
        std::atexit(removeScratch);
        return scratch.string();
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Every action logs lines.
    return fuzz::withStderrClosed(argc, argv);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    endpoints::SocketLimits limits;
    limits.outboxLimit = outboxLimit;
    limits.maxInFlight = 4;
    limits.keepalive = 5ms;
    // No plugin answers: an action gets its 504 a millisecond later.
    const http::Handler handler = endpoints_test::socketRoute(ipcDir(), limits, {0ms, 1ms});
    endpoints_test::MemorySocket socket(io);
    http::WebSocketUpgrade upgrade;
    http::Request request = endpoints_test::makeRequest("GET", "/socket",
                                                        {{"Upgrade", "websocket"},
                                                         {"Connection", "Upgrade"},
                                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                         {"Sec-WebSocket-Version", "13"}});
    request.upgrade = &upgrade;
    endpoints_test::FakeWriter writer;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await handler(writer, request);
            if (upgrade.claimed()) co_await upgrade.session()(socket);
            ended = true;
        },
        asio::detached);

    // The script: each move is one byte, a message's length and bytes after it.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    bool stalled = false;
    int takenAtStall = 0;
    while (at < input.size()) {
        const auto move = static_cast<unsigned char>(input[at++]);
        switch (move % 4) {
            case 0: {
                const std::size_t length = std::min<std::size_t>(move / 4, input.size() - at);
                socket.deliver(std::string(input.substr(at, length)));
                at += length;
                break;
            }
            case 1:
                if (!stalled) takenAtStall = socket.taken;
                stalled = true;
                socket.stall();
                break;
            case 2:
                stalled = false;
                socket.release();
                break;
            default:
                io.run_for(std::chrono::milliseconds(move / 4 % 8));
                break;
        }
        io.poll();
        if (stalled)
            CHECK(socket.taken - takenAtStall <= readsPastTheBound,
                  "the session read " + std::to_string(socket.taken - takenAtStall) +
                      " messages from a client that did not read, on " + fuzz::shown(input.substr(0, 200)));
    }
    socket.release();
    socket.close();
    io.run();

    const std::string shownInput = fuzz::shown(input.substr(0, 200));
    CHECK(ended, "the session did not end on " + shownInput);
    CHECK(socket.sentWhileQuiet == 0, "a message went out while the socket was quiet on " + shownInput);
    for (const std::string& message : socket.sent) {
        CHECK(!ipc::checkJsonSyntax(message) && message.starts_with("{\"type\":\""),
              "not a JSON message: " + fuzz::shown(message) + " on " + shownInput);
    }
    return 0;
}
