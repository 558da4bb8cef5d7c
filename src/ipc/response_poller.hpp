#pragma once
// Waits for the response files of all waiting actions at once: one timer
// tick lists the IPC directory and reads only the files that are there, and
// a watch on the directory (where it can be had) brings a look forward when
// a response is renamed into place. Ticks run only while somebody waits;
// the watch is kept for a few seconds after the last waiter has gone. It
// also holds the process's bound on waiting actions.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ipc/response_look.hpp"
#include "ipc/unanswered_look.hpp"
#include "platform/directory_watch.hpp"
#include "text/error.hpp"
#include "text/place.hpp"

namespace ipc {

inline constexpr std::chrono::steady_clock::duration actionTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::steady_clock::duration responsePollInterval = std::chrono::milliseconds(25);

struct HandoffTiming {
    std::chrono::steady_clock::duration timeout = actionTimeout;
    std::chrono::steady_clock::duration pollInterval = responsePollInterval;
};

// Actions waiting for the plugin at once, /action and every socket
// together; beyond it an action is refused at once. Chosen from the
// plugin's side: each is a request file it lists and reads on every pass
// over the directory, and a plugin that works through actions one at a
// time cannot take more than a few hundred within the minute each waits.
// More would only time out, after filling the directory.
inline constexpr std::size_t maxWaitingActions = 256;

// One of the places counted against that bound, held from before the
// request file is placed until the action's wait has ended. The poller that
// gave it must outlive it.
using ActionSlot = text::Place;

// Waits on the files of one IPC directory. Serves the one io_context that
// its first waiter runs on; destroy it before that io_context, and not while
// the io_context runs.
class ResponsePoller : public std::enable_shared_from_this<ResponsePoller> {
    struct Private {};

public:
    static std::shared_ptr<ResponsePoller> make(std::string ipcDir, HandoffTiming timing = {},
                                                std::size_t maxWaiting = maxWaitingActions);
    ResponsePoller(Private, std::string ipcDir, HandoffTiming timing, std::size_t maxWaiting);
    ~ResponsePoller();
    ResponsePoller(const ResponsePoller&) = delete;
    ResponsePoller& operator=(const ResponsePoller&) = delete;

    const std::string& ipcDir() const { return ipcDir_; }
    const HandoffTiming& timing() const { return timing_; }

    // A place among the waiting actions; an empty slot when all are taken.
    ActionSlot takeSlot();
    std::size_t maxWaiting() const { return maxWaiting_; }
    std::size_t slotsTaken() const { return slotsTaken_.load(); }

    struct [[nodiscard]] WaitResult {
        LookVerdict verdict = LookVerdict::notYet;  // notYet only with error set
        std::string bytes;                          // answered only
        text::Error error;                          // the wait itself was cut short
        // timedOut only: requestName and the near misses of responseName in
        // the listing of the tick that ended the wait.
        std::optional<UnansweredLook> unanswered;
    };

    // Looks for the file at once, then on every tick and every watch event
    // that names it, until a read returns bytes, the deadline passes (always
    // found by a tick, which gives the look at requestName), or withdraw()
    // ends it. The caller's executor must run one handler at a time (a
    // strand).
    boost::asio::awaitable<WaitResult> waitFor(std::string responseName, std::string requestName,
                                               std::chrono::steady_clock::time_point deadline);

    // Ends the wait for responseName with withdrawAsked, unless an answer or
    // the deadline has ended it already; false then, or when nobody waits
    // for it. Only the waiter's own executor may call it: the wait may then
    // be started again under the same name.
    bool withdraw(const std::string& responseName);

    // After a withdrawal: a plugin that read the request without removing
    // it may still answer. Such an answer, seen by a tick before `until`,
    // is removed, as the answer of a finished action would be.
    void removeLateAnswer(std::string responseName, std::chrono::steady_clock::time_point until);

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
    void removeLateAnswersListed(const std::unordered_set<std::string_view>& present);
    bool look(const std::shared_ptr<Waiter>& waiter, Listed listed, const UnansweredListing* listing);
    void complete(const std::shared_ptr<Waiter>& waiter, LookResult result,
                  std::optional<UnansweredLook> unanswered = std::nullopt);
    static void wakeUp(const std::shared_ptr<Waiter>& waiter);
    bool watchDue() const;
    void setUpWatch();
    void checkWatchedDirectory();
    void onWatchEvent(const platform::DirectoryEvent& event);
    void watchDown(const std::string& why);

    const std::string ipcDir_;
    const HandoffTiming timing_;
    const std::size_t maxWaiting_;
    std::atomic<std::size_t> slotsTaken_{0};

    std::mutex mutex_;  // guards waiters_, strand_ and every Waiter's outcome
    std::unordered_map<std::string, std::shared_ptr<Waiter>> waiters_;  // by response file name
    std::unordered_map<std::string, Clock::time_point> lateAnswers_;    // removeLateAnswer's, by name
    std::optional<Strand> strand_;                                      // set once, by the first waiter

    std::optional<boost::asio::steady_timer> tick_;
    bool ticking_ = false;
    std::unique_ptr<platform::DirectoryWatch> watch_;
    bool watchDownLogged_ = false;
    std::optional<Clock::time_point> lastWatchAttempt_;
    Clock::time_point lastWatchCheck_{};
};

}  // namespace ipc
