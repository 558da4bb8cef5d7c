#include "ipc/action_handoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "ipc/json.hpp"
#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The counter is the process's, so its start is not seen here (a fresh
// helper's first id ends in -1, checked from outside); consecutive calls
// count up by one.
TEST(NextID, CounterCountsUpAndWallClockNanoseconds) {
    const std::int64_t before = ipc::unixNanosNow();
    const std::string ids[] = {ipc::nextID(), ipc::nextID()};
    const std::int64_t after = ipc::unixNanosNow();

    std::uint64_t counters[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string& id = ids[i];
        const auto dash = id.find('-');
        ASSERT_NE(dash, std::string::npos) << id;
        const std::string counter = id.substr(dash + 1);
        ASSERT_TRUE(!counter.empty() && counter.find_first_not_of("0123456789") == std::string::npos) << id;
        counters[i] = std::stoull(counter);
        const std::int64_t ns = std::stoll(id.substr(0, dash));
        EXPECT_GE(ns, before) << id;
        EXPECT_LE(ns, after) << id;
    }
    EXPECT_GE(counters[0], 1u) << ids[0];
    EXPECT_EQ(counters[1], counters[0] + 1) << ids[0] << " " << ids[1];
}

TEST(ActionPayload, BaseKeysThenExtrasInByteOrder) {
    const text::actionExtras extras{{"page", std::int64_t{2}}, {"note", std::string("a&b")}};
    EXPECT_EQ(ipc::encodeJson(ipc::buildActionPayload("1715190378123456789-1", "t", 1715190378123, extras)),
              R"({"action":"t","id":"1715190378123456789-1","note":"a\u0026b","page":2,"sent_at_ms":1715190378123})");
}

TEST(ActionPayload, ExtrasReplaceBaseEntries) {
    const text::actionExtras extras{{"sent_at_ms", std::int64_t{5}}, {"id", std::string("mine")}, {"action", std::int64_t{7}}};
    EXPECT_EQ(ipc::encodeJson(ipc::buildActionPayload("1-1", "t", 99, extras)),
              R"({"action":7,"id":"mine","sent_at_ms":5})");
}

class ForwardAction : public ipctest::ScratchIpcDir {
protected:
    // Runs forwardAction to its end, with an optional fake plugin beside it on
    // the same io_context. The action belongs to owner_, which the plugin may
    // make go; with ownerGoneFirst_ it has gone before the call.
    template <class Plugin>
    ipc::ForwardResult run(std::string type, text::actionExtras extras, ipc::HandoffTiming timing, Plugin plugin,
                           std::string ipcDir = {}) {
        asio::io_context io;
        // After the io_context, so it goes first: its watch lives on that io_context.
        const auto poller = ipc::ResponsePoller::make(ipcDir.empty() ? dir_ : ipcDir, timing);
        poller_ = poller.get();
        owner_.emplace();
        if (ownerGoneFirst_) owner_->withdrawAll("gone first");
        std::optional<ipc::ForwardResult> result;
        bool pluginDone = false;
        asio::co_spawn(io, ipc::forwardAction(*poller, poller->takeSlot(), std::move(type), std::move(extras), &*owner_),
                       [&](std::exception_ptr e, ipc::ForwardResult r) {
                           EXPECT_FALSE(e);
                           result = std::move(r);
                       });
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await plugin(result);
                pluginDone = true;
            },
            asio::detached);
        // The poller's watch keeps the io_context busy for good, so run only
        // until both sides are through.
        while (!(result && pluginDone) && io.run_one() > 0) {
        }
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(poller->slotsTaken(), 0u) << "the slot is given back however the call ended";
        poller_ = nullptr;
        return result.value_or(ipc::ForwardResult{});
    }

    // With no plugin.
    ipc::ForwardResult run(std::string type, text::actionExtras extras, ipc::HandoffTiming timing,
                           std::string ipcDir = {}) {
        return run(
            std::move(type), std::move(extras), timing,
            [](const std::optional<ipc::ForwardResult>&) -> asio::awaitable<void> { co_return; }, std::move(ipcDir));
    }

    // The name of the request file, once one is in place (never its .tmp).
    std::optional<std::string> requestName() const {
        for (const std::string& n : names()) {
            if (n.starts_with("req-") && n.ends_with(".json")) return n;
        }
        return std::nullopt;
    }

    const ipc::ResponsePoller* poller_ = nullptr;  // while run() runs
    std::optional<ipc::ActionOwner> owner_;
    bool ownerGoneFirst_ = false;
};

std::string idOf(const std::string& requestName) { return requestName.substr(4, requestName.size() - 9); }

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST_F(ForwardAction, TakesTheFirstNonEmptyResponse) {
    for (const bool pluginRemovesRequest : {false, true}) {
        std::string requestBytes, requestFile;
        auto plugin = [&](const std::optional<ipc::ForwardResult>& done) -> asio::awaitable<void> {
            std::optional<std::string> req;
            while (!done && !(req = requestName())) co_await pause(1ms);
            if (!req) co_return;
            requestFile = *req;
            const std::string id = idOf(*req);
            requestBytes = platform::readWholeFile(inDir(*req)).value;
            if (pluginRemovesRequest) (void)platform::removePath(inDir(*req));
            // An empty response only delays the answer.
            const std::string resp = inDir("resp-" + id + ".json");
            EXPECT_FALSE(platform::writeWholeFile(resp, ""));
            co_await pause(100ms);
            EXPECT_FALSE(platform::writeWholeFile(resp, "{\"ok\":true}\n "));
        };
        const ipc::ForwardResult r =
            run("t<", {{"sent_at_ms", std::int64_t{5}}, {"x", std::string("a\xFF")}}, {}, plugin);

        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.response, "{\"ok\":true}\n ");  // verbatim, trailing bytes included
        EXPECT_EQ(requestFile, "req-" + r.id + ".json");
        EXPECT_EQ(requestBytes, R"({"action":"t\u003c","id":")" + r.id + R"(","sent_at_ms":5,"x":"a\ufffd"})");
        EXPECT_TRUE(names().empty()) << "response and request file removed";
    }
}

TEST_F(ForwardAction, TimesOutAndRemovesTheRequest) {
    const ipc::ForwardResult r = run("t", {}, {1s, 25ms});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.message(), "plugin did not respond within 1s");
    EXPECT_TRUE(r.response.empty());
    EXPECT_FALSE(r.id.empty());
    ASSERT_TRUE(r.unanswered);
    EXPECT_TRUE(r.unanswered->requestLeft) << "nobody took it";
    EXPECT_TRUE(r.unanswered->nearMisses.empty());
    EXPECT_TRUE(names().empty());
}

// A plugin that took the request and answered under a wrong name: the look
// says so, and leaves the near misses where they are for the operator.
TEST_F(ForwardAction, ATimeOutNamesWhatThePluginLeft) {
    // Where names fold case (Windows), Resp-<id>.json is the answer itself.
    ASSERT_FALSE(platform::writeWholeFile(inDir("CaseProbe"), ""));
    const bool namesFoldCase = platform::pathExists(inDir("caseprobe"));
    ASSERT_FALSE(platform::removePath(inDir("CaseProbe")));
    auto plugin = [&](const std::optional<ipc::ForwardResult>& done) -> asio::awaitable<void> {
        std::optional<std::string> req;
        while (!done && !(req = requestName())) co_await pause(1ms);
        if (!req) co_return;
        const std::string id = idOf(*req);
        EXPECT_FALSE(platform::removePath(inDir(*req)));
        if (!namesFoldCase) {
            EXPECT_FALSE(platform::writeWholeFile(inDir("Resp-" + id + ".json"), "{}"));
        }
        EXPECT_FALSE(platform::writeWholeFile(inDir("resp-" + id + ".txt"), "{}"));
        EXPECT_FALSE(platform::writeWholeFile(inDir("resp-" + id + "0.json"), "{}"));
    };
    const ipc::ForwardResult r = run("t", {}, {300ms, 25ms}, plugin);
    ASSERT_TRUE(r.error);
    ASSERT_TRUE(r.unanswered);
    EXPECT_FALSE(r.unanswered->requestLeft);
    std::vector<std::string> misses = r.unanswered->nearMisses;
    std::sort(misses.begin(), misses.end());
    std::vector<std::string> expected{"resp-" + r.id + ".txt"};
    if (!namesFoldCase) expected.insert(expected.begin(), "Resp-" + r.id + ".json");
    EXPECT_EQ(misses, expected);
}

// Only the plugin's removal of the request file tells that it took the
// action; an answer that is there when the owner goes counts as well.
TEST_F(ForwardAction, AWithdrawalRemovesOnlyWhatThePluginHasNotTaken) {
    enum class Plugin { reads, readsAndAnswersLate, takes, answers };
    const struct Case {
        const char* what;
        bool goneFirst;
        Plugin plugin;
        bool withdrawn;
        const char* response;
    } cases[] = {
        {"never taken: withdrawn", false, Plugin::reads, true, ""},
        {"read but left in place: withdrawn, and the late answer removed", false, Plugin::readsAndAnswersLate, true, ""},
        {"owner gone before the call: nothing placed", true, Plugin::reads, true, ""},
        {"taken: runs on to its answer", false, Plugin::takes, false, "late"},
        {"answered, not yet taken, as the owner goes: the answer stands", false, Plugin::answers, false, "now"},
    };
    for (const Case& c : cases) {
        ownerGoneFirst_ = c.goneFirst;
        bool placed = false;
        auto plugin = [&](const std::optional<ipc::ForwardResult>& done) -> asio::awaitable<void> {
            std::optional<std::string> req;
            while (!done && !(req = requestName())) co_await pause(1ms);
            if (!req) co_return;
            placed = true;
            EXPECT_EQ(poller_->slotsTaken(), 1u) << c.what;
            const std::string response = inDir("resp-" + idOf(*req) + ".json");
            if (c.plugin == Plugin::takes) {
                EXPECT_FALSE(platform::removePath(inDir(*req)));
            } else if (c.plugin == Plugin::answers) {
                EXPECT_FALSE(platform::writeWholeFile(response, "now"));
            }
            owner_->withdrawAll("gone");
            if (c.plugin != Plugin::takes && c.plugin != Plugin::readsAndAnswersLate) co_return;
            co_await pause(50ms);
            EXPECT_FALSE(platform::writeWholeFile(response, "late"));
            // The ticks that find it are the poller's, after the call has ended.
            for (int i = 0; i < 400 && !names().empty(); ++i) co_await pause(5ms);
        };
        const ipc::ForwardResult r = run("t", {}, {10s, 25ms}, plugin);
        EXPECT_EQ(placed, !c.goneFirst) << c.what;
        EXPECT_EQ(r.withdrawn, c.withdrawn) << c.what;
        EXPECT_FALSE(r.error) << c.what << ": " << r.error.message();
        EXPECT_EQ(r.response, c.response) << c.what;
        EXPECT_TRUE(names().empty()) << c.what;
    }
}

TEST_F(ForwardAction, MissingDirectoryFailsAtOnce) {
    // With the full minute configured, a wait would end in the time-out error instead.
    const ipc::ForwardResult r = run("t", {}, {}, platform::joinPath(dir_, "gone"));
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.message().find("req-" + r.id + ".json.tmp"), std::string::npos) << r.error.message();
    EXPECT_TRUE(r.response.empty());
    EXPECT_TRUE(names().empty());
}

}  // namespace
