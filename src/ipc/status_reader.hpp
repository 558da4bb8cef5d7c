#pragma once
// The reading half of the status watcher: the directory watch (or, while it
// cannot be had, a look once a second), the spacing of readings a burst of
// changes brings, the timer for a live heartbeat going stale, and the second
// look (second_look.hpp). What leaves it is a confirmed reading, handed to
// its sink; who hears of it is the publisher's business (status_watcher.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ipc/plugin_report.hpp"
#include "ipc/second_look.hpp"
#include "platform/directory_watch.hpp"

namespace ipc {

// The shortest spell between two readings that file changes bring; a change
// after a quiet spell is read at once.
inline constexpr std::chrono::milliseconds readGap{20};

// Every member runs on the strand it was made with. Timers keep it alive
// while they wait; a stopped reader has none.
class StatusReader : public std::enable_shared_from_this<StatusReader> {
    struct Private {};

public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Sink = std::function<void(PluginReading)>;

    // sink gets every confirmed reading that the reader makes on its own
    // (a change, a second look, a stale turn, a look without a watch).
    static std::shared_ptr<StatusReader> make(Strand strand, std::string ipcDir, Sink sink);
    StatusReader(Private, Strand strand, std::string ipcDir, Sink sink);

    // A stopped reader lets go of the directory, which on some systems
    // cannot be removed for good while it is watched, and starts afresh:
    // what it told before is not held against its first reading.
    void start();
    void stop();
    bool running() const { return running_; }
    // A confirmed reading made now, handed back instead of to the sink.
    PluginReading readNow();

private:
    using Clock = std::chrono::steady_clock;

    // A timer that fired just before a stop must not run into the next start.
    bool current(std::uint64_t run) const { return running_ && run == run_; }
    template <class Action>
    void after(boost::asio::steady_timer& timer, Action action);
    void readForSink() { sink_(readNow()); }
    // A file changed: read now, or at the end of the current readGap.
    void requestRead();
    void armExpiry(const AliveResult& alive);
    void armSecondLook(std::optional<Clock::time_point> due);
    void armTick();
    void onTick();
    void setUpWatch();
    void onWatchEvent(const platform::DirectoryEvent& event);
    void watchDown(const std::string& why);

    Strand strand_;
    const std::string ipcDir_;
    const Sink sink_;

    bool running_ = false;
    std::uint64_t run_ = 0;  // counts the starts
    boost::asio::steady_timer tick_;
    boost::asio::steady_timer expiry_;
    boost::asio::steady_timer nextRead_;
    boost::asio::steady_timer secondLookTimer_;
    std::optional<Clock::time_point> secondLookDue_;
    bool readWanted_ = false;  // a read is posted or waits on nextRead_
    Clock::time_point lastRead_{};
    SecondLook secondLook_;
    std::unique_ptr<platform::DirectoryWatch> watch_;
    bool watchDownLogged_ = false;
};

}  // namespace ipc
