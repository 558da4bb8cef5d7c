#pragma once
// Waits for the response files of all waiting actions at once: one timer
// tick lists the IPC directory and reads only the files that are there, and
// a watch on the directory (where it can be had) brings a look forward when
// a response is renamed into place. Ticks run only while somebody waits;
// the watch is kept for a few seconds after the last waiter has gone.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ipc/response_look.hpp"
#include "platform/directory_watch.hpp"
#include "text/error.hpp"

namespace ipc {

inline constexpr std::chrono::steady_clock::duration actionTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::steady_clock::duration responsePollInterval = std::chrono::milliseconds(25);

struct HandoffTiming {
    std::chrono::steady_clock::duration timeout = actionTimeout;
    std::chrono::steady_clock::duration pollInterval = responsePollInterval;
};

// Waits on the files of one IPC directory. Serves the one io_context that
// its first waiter runs on; destroy it before that io_context, and not while
// the io_context runs.
class ResponsePoller : public std::enable_shared_from_this<ResponsePoller> {
    struct Private {};

public:
    static std::shared_ptr<ResponsePoller> make(std::string ipcDir, HandoffTiming timing = {});
    ResponsePoller(Private, std::string ipcDir, HandoffTiming timing);
    ~ResponsePoller();
    ResponsePoller(const ResponsePoller&) = delete;
    ResponsePoller& operator=(const ResponsePoller&) = delete;

    const std::string& ipcDir() const { return ipcDir_; }
    const HandoffTiming& timing() const { return timing_; }

    struct [[nodiscard]] WaitResult {
        LookVerdict verdict = LookVerdict::notYet;  // notYet only with error set
        std::string bytes;                          // answered only
        text::Error error;                          // the wait itself was cut short
    };

    // Looks for the file at once, then on every tick and every watch event
    // that names it, until a read returns bytes or the deadline passes. The
    // caller's executor must run one handler at a time (a strand).
    boost::asio::awaitable<WaitResult> waitFor(std::string responseName,
                                               std::chrono::steady_clock::time_point deadline);

private:
    struct Waiter;
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Clock = std::chrono::steady_clock;

    void enroll(const std::shared_ptr<Waiter>& waiter, const boost::asio::any_io_executor& caller);
    // The rest runs on strand_ only.
    void startTicking();
    void armTick();
    void awaitTick();
    void onTick();
    void look(const std::shared_ptr<Waiter>& waiter, Listed listed);
    void complete(const std::shared_ptr<Waiter>& waiter, LookResult result);
    bool watchDue() const;
    void setUpWatch();
    void checkWatchedDirectory();
    void onWatchEvent(const platform::DirectoryEvent& event);
    void watchDown(const std::string& why);

    const std::string ipcDir_;
    const HandoffTiming timing_;

    std::mutex mutex_;  // guards waiters_, strand_ and every Waiter's outcome
    std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters_;  // by response file name
    std::optional<Strand> strand_;                                      // set once, by the first waiter

    std::optional<boost::asio::steady_timer> tick_;
    bool ticking_ = false;
    std::unique_ptr<platform::DirectoryWatch> watch_;
    bool watchDownLogged_ = false;
    std::optional<Clock::time_point> lastWatchAttempt_;
    Clock::time_point lastWatchCheck_{};
};

}  // namespace ipc
