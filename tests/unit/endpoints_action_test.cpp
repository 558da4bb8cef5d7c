// The endings of an action that are not an answer: what the browser gets
// and the log lines, which tools parse.
#include "endpoints/action.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "endpoints_fake_writer.hpp"
#include "log/log.hpp"
#include "ipc/ipc_dir.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using endpoints_test::FakeWriter;
using endpoints_test::makeRequest;
using endpoints_test::ScratchDir;

// The messages of the lines written to standard error, without their times.
std::vector<std::string> messages(const std::string& written) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < written.size()) {
        const std::size_t end = written.find('\n', at);
        // Without a final newline end is npos; npos - at still exceeds what is left, so substr
        // returns the whole tail.
        const std::string line = written.substr(at, end - at);
        // Drops everything through the first space. In a line without one, npos + 1 wraps to 0 and
        // the line is kept whole.
        out.push_back(line.substr(line.find(' ') + 1));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Returns the bare file name, not a path, of the first match in listing order; the callers expect
// at most one request in the directory.
std::optional<std::string> requestIn(const std::string& dir) {
    for (const std::string& name : platform::listDirectoryNames(dir).value) {
        if (name.starts_with("req-") && name.ends_with(".json")) return name;
    }
    return std::nullopt;
}

// All three endings answer 504 but differ in the log. A request that was written gives a start
// line, a timeout line and a detail line; one that could not be written gives no detail line, and
// its timeout line carries the open error.
TEST(RunAction, TimeOutLinesAsDocumented) {
    // takesAndMisnames removes the request as a plugin would, then leaves its answer under a .txt
    // name. The action must still time out, but report that near miss.
    enum class Plugin { absent, takesAndMisnames };
    const struct Case {
        const char* what;
        bool dirMissing;
        Plugin plugin;
        const char* detail;  // what follows "req=" on the detail line; none for a write failure
    } cases[] = {
        {"never taken", false, Plugin::absent, "left near=none"},
        {"taken, answered under another name", false, Plugin::takesAndMisnames, "taken near=\"resp-ID.txt\""},
        {"the request could not be written", true, Plugin::absent, nullptr},
    };
    for (const Case& c : cases) {
        const ScratchDir scratch;
        // "gone" is never created below the scratch directory, so writing the request there fails.
        const std::string dir = c.dirMissing ? platform::joinPath(scratch.root(), "gone") : scratch.root();
        asio::io_context io;
        // The 1s wait reappears in the expected text "within 1s"; change both together.
        const auto poller = ipc::ResponsePoller::make(dir, {1s, 25ms});
        std::optional<endpoints::ActionOutcome> out;
        ::testing::internal::CaptureStderr();
        // Spawned before the plugin's coroutine, so that the request file exists by the time the
        // plugin looks for it. The completion handler fills out, which ends the run loop below.
        asio::co_spawn(io, endpoints::runAction(*poller, "type=t"),
                       [&](std::exception_ptr e, endpoints::ActionOutcome o) {
                           EXPECT_FALSE(e);
                           out = std::move(o);
                       });
        if (c.plugin == Plugin::takesAndMisnames) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const std::optional<std::string> req = requestIn(dir);
                    EXPECT_TRUE(req) << "placed before anything else runs";
                    if (!req) co_return;
                    // Strips "req-" (4) and ".json" (5), 9 characters in all: "req-abc.json" has
                    // 12, leaving the 3 of "abc".
                    const std::string id = req->substr(4, req->size() - 9);
                    // This call and the next return an error that tests false on success.
                    EXPECT_FALSE(platform::removePath(ipc::ipcPath(dir, *req)));
                    EXPECT_FALSE(platform::writeWholeFile(ipc::ipcPath(dir, "resp-" + id + ".txt"), "{}"));
                },
                asio::detached);
        }
        // The poller's watch keeps the io_context busy: run until the end.
        while (!out && io.run_one() > 0) {
        }
        ASSERT_TRUE(logging::flushStderr(std::chrono::seconds(10)));  // lines leave on the log's thread
        const std::vector<std::string> lines = messages(::testing::internal::GetCapturedStderr());
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(out->status, 504) << c.what;
        const std::string& id = out->id;
        // The elapsed time varies from run to run, so it is taken from the outcome; the log must
        // show the same number.
        const std::string elapsed = "elapsed_ms=" + std::to_string(out->elapsedMs);
        // Stops the test on a wrong count, because the lines are indexed below.
        ASSERT_EQ(lines.size(), c.detail ? 3u : 2u) << c.what;
        EXPECT_EQ(lines[0], "[helper] action start type=t extra=map[]") << c.what;
        if (!c.detail) {
            // Only the beginning is compared; the text of the open error after it is left free.
            EXPECT_TRUE(lines[1].starts_with("[helper] action timeout type=t id=" + id + " " + elapsed + " err=open "))
                << lines[1];
            continue;
        }
        EXPECT_EQ(lines[1], "[helper] action timeout type=t id=" + id + " " + elapsed +
                                " err=plugin did not respond within 1s")
            << c.what;
        std::string detail = c.detail;
        // Puts the real id in place of "ID"; "left near=none" has no such mark and stays as it is.
        if (const auto at = detail.find("ID"); at != std::string::npos) detail.replace(at, 2, id);
        EXPECT_EQ(lines[2], "[helper] action timeout detail id=" + id + " req=" + detail) << c.what;
    }
}

// A refused action must leave no trace but its answer and one log line: no start line, no request
// file and no slot taken.
TEST(ActionHandler, BeyondTheBoundA503ThatSaysWhyAndOneLine) {
    const ScratchDir scratch;
    // With a bound of 0 the very first action is already one too many, so no others need to be
    // kept waiting.
    const auto poller = ipc::ResponsePoller::make(scratch.root(), {}, 0);
    FakeWriter w;
    ::testing::internal::CaptureStderr();
    endpoints_test::run(endpoints::actionHandler(poller), w, makeRequest("GET", "/action", {}, "type=t%0A&n=1"));
    ASSERT_TRUE(logging::flushStderr(std::chrono::seconds(10)));  // lines leave on the log's thread
    // The %0A in the type decodes to a newline and must be logged as a backslash and an n. Written
    // raw, it would split the entry, and messages() would return two lines.
    EXPECT_EQ(messages(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"[helper] action refused type=t\\n reason=too-many-waiting max=0"});
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
    EXPECT_EQ(w.sent.get("Retry-After"), "1");
    EXPECT_EQ(w.body, R"x({"error":"too many actions waiting for the plugin (at most 0)"})x");
    EXPECT_FALSE(requestIn(scratch.root()));
    EXPECT_EQ(poller->slotsTaken(), 0u);
}

}  // namespace
