// The two directory services the response poller stands on: one listing of
// the IPC directory per tick, and the watch that brings looks forward.
#include "platform/directory_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = platform::DirectoryEvent::Kind;

using DirectoryNames = ipctest::ScratchIpcDir;

TEST_F(DirectoryNames, EveryEntryButDotAndDotDot) {
    ASSERT_FALSE(platform::writeWholeFile(platform::joinPath(dir_, "resp-1-1.json"), "{}"));
    ASSERT_FALSE(platform::writeWholeFile(platform::joinPath(dir_, "\xC3\xA9t\xC3\xA9"), ""));
    ASSERT_FALSE(platform::makeDirectories(platform::joinPath(dir_, "thumbs")));

    auto [listed, error] = platform::listDirectoryNames(dir_);
    ASSERT_FALSE(error) << error.message();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"resp-1-1.json", "thumbs", "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(DirectoryNames, MissingDirectoryNamesItself) {
    const std::string gone = platform::joinPath(dir_, "gone");
    const auto [listed, error] = platform::listDirectoryNames(gone);
    ASSERT_TRUE(error);
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(error.message().starts_with("list " + gone + ": ")) << error.message();
}

class DirectoryWatch : public ipctest::ScratchIpcDir {
protected:
    // Runs the io_context until the predicate holds or a few seconds pass.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) io_.run_for(10ms);
        return done();
    }

    void start(platform::WatchFor scope = platform::WatchFor::arrivals) {
        auto [watch, error] = platform::watchDirectory(
            strand_, dir_, [this](const platform::DirectoryEvent& e) { events_.push_back(e); }, scope);
        ASSERT_FALSE(error) << error.message();
        watch_ = std::move(watch);
        io_.run_for(20ms);  // nothing pending yet
    }

    bool arrived(const std::string& name) const { return seen(Kind::arrived, name); }
    bool seen(Kind kind, const std::string& name) const {
        return std::any_of(events_.begin(), events_.end(),
                           [&](const auto& e) { return e.kind == kind && e.name == name; });
    }
    bool lost() const {
        return std::any_of(events_.begin(), events_.end(), [](const auto& e) { return e.kind == Kind::lost; });
    }

    asio::io_context io_;
    asio::strand<asio::any_io_executor> strand_{asio::make_strand(asio::any_io_executor(io_.get_executor()))};
    std::vector<platform::DirectoryEvent> events_;
    std::unique_ptr<platform::DirectoryWatch> watch_;
};

TEST_F(DirectoryWatch, NamesAFileRenamedIntoTheDirectory) {
    start();
    const std::string temporary = platform::joinPath(dir_, "answer.part");
    ASSERT_FALSE(platform::writeWholeFile(temporary, "{}"));
    ASSERT_FALSE(platform::replacingRename(temporary, platform::joinPath(dir_, "resp-7-1.json")));
    EXPECT_TRUE(runUntil([&] { return arrived("resp-7-1.json"); }));
    EXPECT_FALSE(lost());
}

// A reader of a marker cares that a name comes and goes, not only about
// complete arrivals; the arrivals-only watch stays quiet about both.
TEST_F(DirectoryWatch, EveryChangeNamesCreationWritesAndRemoval) {
    start(platform::WatchFor::everyChange);
    const std::string marker = platform::joinPath(dir_, "close-requested");
    ASSERT_FALSE(platform::writeWholeFile(marker, "x"));
    EXPECT_TRUE(runUntil([&] { return seen(Kind::appeared, "close-requested"); }));
    // Written in place: seen at close (POSIX) or at the write (Windows).
    EXPECT_TRUE(runUntil([&] { return arrived("close-requested") || seen(Kind::written, "close-requested"); }));
    ASSERT_FALSE(platform::removePath(marker));
    EXPECT_TRUE(runUntil([&] { return seen(Kind::removed, "close-requested"); }));
    const std::string temporary = platform::joinPath(dir_, "heartbeat.part");
    ASSERT_FALSE(platform::writeWholeFile(temporary, "{}"));
    ASSERT_FALSE(platform::replacingRename(temporary, platform::joinPath(dir_, "heartbeat.json")));
    EXPECT_TRUE(runUntil([&] { return arrived("heartbeat.json") && seen(Kind::removed, "heartbeat.part"); }));

    watch_.reset();
    events_.clear();
    start();
    ASSERT_FALSE(platform::writeWholeFile(marker, ""));
    ASSERT_FALSE(platform::removePath(marker));
    ASSERT_FALSE(platform::writeWholeFile(temporary, "{}"));
    ASSERT_FALSE(platform::replacingRename(temporary, platform::joinPath(dir_, "heartbeat.json")));
    EXPECT_TRUE(runUntil([&] { return arrived("heartbeat.json"); }));
    EXPECT_FALSE(seen(Kind::appeared, "close-requested"));
    EXPECT_FALSE(seen(Kind::removed, "close-requested"));
}

TEST_F(DirectoryWatch, NeverOutlivesItsDirectoryUnnoticed) {
    start();
    EXPECT_TRUE(watch_->stillCurrent());
    removeDir();
    // Told by a lost event or by the path's identity; or, where removal
    // waits for the last handle (Wine), the directory stays until the watch
    // ends, and not a moment longer.
    if (runUntil([&] { return lost() || !watch_->stillCurrent(); }, 1s)) {
        if (lost()) {
            EXPECT_NE(events_.back().detail.find(dir_), std::string::npos) << events_.back().detail;
        }
    } else {
        EXPECT_TRUE(platform::pathExists(dir_));
    }
    watch_.reset();
    // Wine lets the directory go a moment after the last handle closes.
    EXPECT_TRUE(runUntil([&] { return !platform::pathExists(dir_); })) << "the watch kept the directory";

    // A second watch on the recreated directory, ended before anything happens.
    ASSERT_FALSE(platform::makeDirectories(dir_));
    events_.clear();
    start();
    watch_.reset();
    ASSERT_FALSE(platform::writeWholeFile(platform::joinPath(dir_, "x.part"), "{}"));
    ASSERT_FALSE(platform::replacingRename(platform::joinPath(dir_, "x.part"), platform::joinPath(dir_, "resp-1.json")));
    io_.run_for(100ms);
    EXPECT_TRUE(events_.empty());
}

TEST_F(DirectoryWatch, MissingDirectoryFailsAtOnceNamingIt) {
    const std::string gone = platform::joinPath(dir_, "gone");
    auto [watch, error] = platform::watchDirectory(strand_, gone, [](const platform::DirectoryEvent&) {});
    ASSERT_TRUE(error);
    EXPECT_FALSE(watch);
    EXPECT_NE(error.message().find(gone), std::string::npos) << error.message();
}

}  // namespace
