#pragma once
// One reader of the plugin's status for every open event stream (and
// anything else that follows it) and for the log: the publishing half of the
// watcher. Its StatusReader (status_reader.hpp) watches the files and hands
// over confirmed readings; each one that differs beyond the heartbeat's age
// wakes every listener, and each change in what the heartbeat says is one
// log line. The reader runs while somebody listens, or for good once
// runForGood() is called, which also logs.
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
#include "ipc/status_reader.hpp"

namespace ipc {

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

    // Asks for a fresh reading, which wakes the new listener (while the
    // second look holds a fault back, it gets what was last told); after that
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

    void leave(const std::shared_ptr<Listener>& listener);
    // Makes the strand and the reader on first use; under mutex_.
    void prepare(const boost::asio::any_io_executor& executor);
    // The rest runs on strand_ only.
    void reconcile();
    // Tells the listeners and the log; a requester is woken even when
    // nothing changed, as its first reading.
    void publish(PluginReading reading, const std::shared_ptr<Listener>& requester = nullptr);

    const std::string ipcDir_;

    std::mutex mutex_;  // guards listeners_, strand_, reader_ (set once with it), forGood_, reportSink_, latest_
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::optional<Strand> strand_;
    std::shared_ptr<StatusReader> reader_;  // used on strand_ only
    bool forGood_ = false;
    ReportSink reportSink_;
    Reading latest_;

    PluginLogState report_;  // strand_ only
};

}  // namespace ipc
