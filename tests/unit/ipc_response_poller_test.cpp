#include "ipc/response_poller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "ipc/response_look.hpp"
#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::Listed;
using ipc::LookVerdict;

TEST(LookForResponse, DecisionTable) {
    const text::Result<std::string> missing{{}, text::Error("open resp-1-1.json: No such file or directory")};
    const text::Result<std::string> empty{"", {}};
    const text::Result<std::string> bytes{"{\"ok\":true}\n", {}};
    struct Case {
        const char* what;
        bool deadlinePassed;
        Listed listed;
        text::Result<std::string> read;
        LookVerdict verdict;
        bool reads;
    };
    const Case cases[] = {
        {"absent from the listing: not read", false, Listed::absent, bytes, LookVerdict::notYet, false},
        {"listed but empty", false, Listed::present, empty, LookVerdict::notYet, true},
        {"listed with content", false, Listed::present, bytes, LookVerdict::answered, true},
        {"listed but the read fails", false, Listed::present, missing, LookVerdict::notYet, true},
        {"no listing, file there", false, Listed::unknown, bytes, LookVerdict::answered, true},
        {"no listing, file missing", false, Listed::unknown, missing, LookVerdict::notYet, true},
        {"deadline passed, file there: never read", true, Listed::present, bytes, LookVerdict::timedOut, false},
        {"deadline passed, no listing", true, Listed::unknown, bytes, LookVerdict::timedOut, false},
        {"deadline passed, absent", true, Listed::absent, missing, LookVerdict::timedOut, false},
    };
    for (const Case& c : cases) {
        bool read = false;
        const ipc::LookResult result = ipc::lookForResponse(c.deadlinePassed, c.listed, [&] {
            read = true;
            return c.read;
        });
        EXPECT_EQ(result.verdict, c.verdict) << c.what;
        EXPECT_EQ(read, c.reads) << c.what;
        EXPECT_EQ(result.bytes, c.verdict == LookVerdict::answered ? c.read.value : "") << c.what;
    }
}

// Waits run on strands of a two-thread pool, the harder case than the
// server's one thread per event loop; the plugin is a plain thread beside
// them.
class Poller : public ipctest::ScratchIpcDir {
protected:
    void make(ipc::HandoffTiming timing) { poller_ = ipc::ResponsePoller::make(dir_, timing); }

    void startWait(const std::string& name) {
        asio::co_spawn(asio::make_strand(io_), poller_->waitFor(name, "req" + name.substr(4), std::chrono::steady_clock::now() + timeout()),
                       [this, name](std::exception_ptr e, ipc::ResponsePoller::WaitResult r) {
                           EXPECT_FALSE(e);
                           std::lock_guard lock(mutex_);
                           EXPECT_FALSE(results_.contains(name)) << name << " finished twice";
                           results_[name] = std::move(r);
                       });
    }

    std::chrono::steady_clock::duration timeout() const { return poller_->timing().timeout; }

    std::size_t finished() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

    // Runs the pool until count waits are through, at most until the timeout
    // and a little more.
    void runUntilFinished(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + timeout() + 2s;
        auto run = [&] {
            while (finished() < count && std::chrono::steady_clock::now() < until) io_.run_for(5ms);
        };
        std::thread second(run);
        run();
        second.join();
        ASSERT_EQ(finished(), count);
    }

    // Runs the pool for a while, e.g. so that waits are enrolled.
    void runFor(std::chrono::milliseconds d) { io_.run_for(d); }

    void renameInto(const std::string& name, const std::string& bytes) const {
        const std::string part = inDir(name + ".part");
        EXPECT_FALSE(platform::writeWholeFile(part, bytes));
        EXPECT_FALSE(platform::replacingRename(part, inDir(name)));
    }

    asio::io_context io_;
    std::shared_ptr<ipc::ResponsePoller> poller_;  // after io_, so destroyed first
    std::mutex mutex_;
    std::map<std::string, ipc::ResponsePoller::WaitResult> results_;
};

// Non-empty, and the start of answer, where any byte may still read as NUL.
bool isPartOf(const std::string& bytes, const std::string& answer) {
    if (bytes.empty() || bytes.size() > answer.size()) return false;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (bytes[k] != answer[k] && bytes[k] != '\0') return false;
    }
    return true;
}

TEST_F(Poller, EveryWaiterGetsItsOwnAnswer) {
    make({10s, 1ms});  // quick ticks, to meet the watch's looks as often as possible
    constexpr int count = 120;
    for (int i = 0; i < count; ++i) startWait("resp-" + std::to_string(i) + ".json");
    runFor(50ms);
    // Renamed into place, written in place, and created empty to be filled
    // once everything else is answered; newest first.
    std::thread plugin([this] {
        for (int i = count - 1; i >= 0; --i) {
            const std::string name = "resp-" + std::to_string(i) + ".json";
            const std::string bytes = "answer-" + std::to_string(i);
            if (i % 3 == 0) {
                renameInto(name, bytes);
            } else {
                EXPECT_FALSE(platform::writeWholeFile(inDir(name), i % 3 == 1 ? bytes : ""));
            }
        }
        std::this_thread::sleep_for(100ms);
        for (int i = 2; i < count; i += 3) {
            EXPECT_FALSE(platform::writeWholeFile(inDir("resp-" + std::to_string(i) + ".json"),
                                                  "answer-" + std::to_string(i)));
        }
    });
    runUntilFinished(count);
    plugin.join();
    for (int i = 0; i < count; ++i) {
        const auto& r = results_["resp-" + std::to_string(i) + ".json"];
        const std::string own = "answer-" + std::to_string(i);
        EXPECT_EQ(r.verdict, LookVerdict::answered) << i;
        EXPECT_FALSE(r.error) << i;
        if (i % 3 == 0) {
            EXPECT_EQ(r.bytes, own);
        } else {
            // A file written in place may be read while the write is under
            // way, and the first non-empty read is the answer: under Wine
            // that can be the start of it, with bytes not yet written as NUL.
            // It is never another waiter's.
            EXPECT_TRUE(isPartOf(r.bytes, own)) << i << ": " << r.bytes;
        }
    }
}

TEST_F(Poller, RenamedAnswerIsTakenWithoutATick) {
    make({10s, 1h});  // only the first look and the watch can answer
    startWait("resp-1.json");
    runFor(100ms);
    renameInto("resp-1.json", "{}");
    runUntilFinished(1);
    EXPECT_EQ(results_["resp-1.json"].verdict, LookVerdict::answered);
}

TEST_F(Poller, WatchReturnsWithARecreatedDirectory) {
    make({10s, 1h});
    startWait("resp-1.json");
    runFor(100ms);
    removeDir();
    ASSERT_FALSE(platform::makeDirectories(dir_));
    // The watch is set up again at most once a second, when a tick or a new
    // waiter comes.
    runFor(1100ms);
    startWait("resp-2.json");
    runFor(100ms);
    renameInto("resp-2.json", "two");
    renameInto("resp-1.json", "one");
    runUntilFinished(2);
    EXPECT_EQ(results_["resp-1.json"].bytes, "one");
    EXPECT_EQ(results_["resp-2.json"].bytes, "two");
}

TEST_F(Poller, MissingDirectoryMeansNotYetUntilTheDeadline) {
    // Past the watch's one-second checks, which then find no watch.
    make({1500ms, 25ms});
    startWait("resp-1.json");
    runFor(50ms);
    removeDir();
    runUntilFinished(1);
    EXPECT_EQ(results_["resp-1.json"].verdict, LookVerdict::timedOut);
    EXPECT_FALSE(results_["resp-1.json"].error);
}

// More than one tick completes at once, all timing out together: each gets
// the look at its own files from the listing, none another's.
TEST_F(Poller, ManyTimeOutsOnOneTickEachGetTheirOwnLook) {
    make({300ms, 10ms});
    constexpr int count = 600;
    const auto name = [](const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); };
    for (int i = 0; i < count; ++i) {
        for (const auto& [every, file] : {std::pair{2, name("req", i) + ".json"}, std::pair{3, name("resp", i) + ".txt"},
                                          std::pair{5, name("resp", i) + ".json.tmp"}}) {
            if (i % every == 0) {
                ASSERT_FALSE(platform::writeWholeFile(inDir(file), "{}"));
            }
        }
    }
    for (int i = 0; i < count; ++i) startWait(name("resp", i) + ".json");
    runUntilFinished(count);
    for (int i = 0; i < count; ++i) {
        const auto& r = results_[name("resp", i) + ".json"];
        ASSERT_EQ(r.verdict, LookVerdict::timedOut) << i;
        ASSERT_TRUE(r.unanswered) << i;
        EXPECT_EQ(r.unanswered->requestLeft, i % 2 == 0) << i;
        std::vector<std::string> misses = r.unanswered->nearMisses;
        std::sort(misses.begin(), misses.end());
        std::vector<std::string> expected;
        if (i % 5 == 0) expected.push_back(name("resp", i) + ".json.tmp");
        if (i % 3 == 0) expected.push_back(name("resp", i) + ".txt");
        EXPECT_EQ(misses, expected) << i;
    }
}

TEST_F(Poller, NothingIsReadAtTheDeadline) {
    make({0s, 25ms});
    ASSERT_FALSE(platform::writeWholeFile(inDir("resp-1.json"), "{}"));
    startWait("resp-1.json");
    runUntilFinished(1);
    EXPECT_EQ(results_["resp-1.json"].verdict, LookVerdict::timedOut);
    EXPECT_TRUE(results_["resp-1.json"].bytes.empty());
}

// A withdrawal ends the wait at once, and the name may be waited for again.
TEST_F(Poller, AWithdrawnWaitEndsAndMayStartAgain) {
    make({10s, 1ms});
    const auto strand = asio::make_strand(io_);
    std::atomic<bool> waitingAgain = false, done = false;
    std::vector<ipc::ResponsePoller::WaitResult> results;  // read once done
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + timeout();
            // From the waiter's own strand, once the wait below is in progress.
            asio::post(strand, [&] {
                EXPECT_TRUE(poller_->withdraw("resp-1.json"));
                EXPECT_FALSE(poller_->withdraw("resp-1.json")) << "ended already";
            });
            results.push_back(co_await poller_->waitFor("resp-1.json", "req-1.json", deadline));
            waitingAgain = true;
            results.push_back(co_await poller_->waitFor("resp-1.json", "req-1.json", deadline));
            done = true;
        },
        asio::detached);
    std::thread plugin([&] {
        while (!waitingAgain) std::this_thread::sleep_for(1ms);
        renameInto("resp-1.json", "late");
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < until) io_.run_for(5ms);
    plugin.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].verdict, LookVerdict::withdrawAsked);
    EXPECT_EQ(results[1].verdict, LookVerdict::answered);
    EXPECT_EQ(results[1].bytes, "late");
}

TEST(ActionSlots, BoundedAndGivenBack) {
    const auto poller = ipc::ResponsePoller::make("unused", {}, 2);
    std::optional<ipc::ActionSlot> a{poller->takeSlot()};
    ipc::ActionSlot b = poller->takeSlot();
    EXPECT_TRUE(*a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(poller->takeSlot()) << "both taken";
    EXPECT_EQ(poller->slotsTaken(), 2u);
    ipc::ActionSlot moved = std::move(b);
    EXPECT_EQ(poller->slotsTaken(), 2u) << "a move gives nothing back";
    a.reset();
    ipc::ActionSlot c = poller->takeSlot();
    EXPECT_TRUE(c);
    EXPECT_FALSE(poller->takeSlot());
}

}  // namespace
