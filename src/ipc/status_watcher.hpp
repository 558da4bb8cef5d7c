#pragma once
// One reader of the plugin's status for every open event stream and for the
// log: the directory watch (or, while it cannot be had, a look once a
// second) and a timer for the heartbeat going stale bring a new reading, and
// a reading that differs beyond the heartbeat's age wakes every listener.
// A burst of changes costs one reading per readGap at most, the last change
// always read. The watch and the timers run while somebody listens, or for
// good once runForGood() is called, which also logs the plugin's changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ipc/plugin_report.hpp"
#include "ipc/plugin_status.hpp"
#include "platform/directory_watch.hpp"

namespace ipc {

// The shortest spell between two readings that file changes bring; a change
// after a quiet spell is read at once.
inline constexpr std::chrono::milliseconds readGap{20};
// How long after a heartbeat is first found unreadable it is looked at
// again before the log calls it so: a file rewritten in place can be read
// half-written.
inline constexpr std::chrono::milliseconds secondLookDelay{200};

// Serves the one io_context that its first listener (or runForGood) runs
// on; destroy it before that io_context, and not while the io_context runs.
class StatusWatcher : public std::enable_shared_from_this<StatusWatcher> {
    struct Private {};

public:
    // The listener's wake timer, on the listener's own executor.
    struct Listener {
        explicit Listener(const boost::asio::any_io_executor& executor) : wake(executor) {}
        boost::asio::steady_timer wake;
    };

    // Ends the listening when destroyed.
    class Subscription {
    public:
        Subscription(std::shared_ptr<StatusWatcher> watcher, std::shared_ptr<Listener> listener)
            : watcher_(std::move(watcher)), listener_(std::move(listener)) {}
        ~Subscription() { watcher_->leave(listener_); }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        boost::asio::steady_timer& wake() { return listener_->wake; }

    private:
        std::shared_ptr<StatusWatcher> watcher_;
        std::shared_ptr<Listener> listener_;
    };

    struct Reading {
        std::uint64_t generation = 0;  // counts the readings that differed from the one before
        std::uint64_t count = 0;       // counts every reading
        PluginStatus status;
    };

    static std::shared_ptr<StatusWatcher> make(std::string ipcDir);
    StatusWatcher(Private, std::string ipcDir);
    ~StatusWatcher();
    StatusWatcher(const StatusWatcher&) = delete;
    StatusWatcher& operator=(const StatusWatcher&) = delete;

    // Asks for a fresh reading, which wakes the new listener; after that
    // each reading that differs wakes every listener. A wake cancels the
    // listener's timer on its own executor, so a wait begun after a
    // latest() that missed the reading ends at once. Any thread.
    std::unique_ptr<Subscription> subscribe(const boost::asio::any_io_executor& caller);
    // Watches from now on, listened to or not, and logs each change in what
    // the plugin's heartbeat says (readable or not, alive or not) through
    // report, on the watcher's strand. Any thread, once.
    using ReportSink = std::function<void(const PluginLogLine&)>;
    void runForGood(const boost::asio::any_io_executor& executor, ReportSink report = logPluginLine);
    Reading latest();
    std::size_t listenerCount();

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Clock = std::chrono::steady_clock;

    void leave(const std::shared_ptr<Listener>& listener);
    // The rest runs on strand_ only.
    void reconcile();
    void start();
    void stop();
    // A timer that fired just before a stop must not run into the next start.
    bool current(std::uint64_t run) const { return running_ && run == run_; }
    void refresh(const std::shared_ptr<Listener>& requester = nullptr);
    // A file changed: read now, or at the end of the current readGap.
    void requestRead();
    void armExpiry(const AliveResult& alive);
    bool holdForSecondLook(const PluginReading& reading);
    void armTick();
    void onTick();
    void setUpWatch();
    void onWatchEvent(const platform::DirectoryEvent& event);
    void watchDown(const std::string& why);

    const std::string ipcDir_;

    std::mutex mutex_;  // guards listeners_, strand_, forGood_ and latest_
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::optional<Strand> strand_;
    bool forGood_ = false;
    ReportSink reportSink_;
    Reading latest_;

    bool running_ = false;
    std::uint64_t run_ = 0;  // counts the starts
    std::optional<boost::asio::steady_timer> tick_;
    std::optional<boost::asio::steady_timer> expiry_;
    std::optional<boost::asio::steady_timer> nextRead_;
    bool readWanted_ = false;  // a read is posted or waits on nextRead_
    Clock::time_point lastRead_{};
    PluginLogState report_;
    std::optional<boost::asio::steady_timer> secondLook_;
    bool secondLookDue_ = false;
    std::unique_ptr<platform::DirectoryWatch> watch_;
    bool watchDownLogged_ = false;
};

}  // namespace ipc
