#include "ipc/response_poller.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "ipc/pool_executor.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr auto watchRetryPeriod = std::chrono::seconds(1);
// How long the watch outlives the last waiter, so that a run of actions
// shares one.
constexpr auto watchLinger = std::chrono::seconds(5);
constexpr std::string_view responsePrefix = "resp-";
// Time-outs one tick completes; the rest are the next tick's. Each wakes an
// action that removes its request file (an unlink, which may wait for the
// disk), logs and replies on its connection's loop: hundreds at once would
// queue ahead of every other request of those loops for tens of
// milliseconds. The most that can wait at once are told within four ticks.
constexpr std::size_t timeOutsPerTick = maxWaitingActions / 4;

}  // namespace

struct ResponsePoller::Waiter {
    Waiter(const asio::any_io_executor& executor, std::string responseName, std::string responsePath,
           std::string requestName, Clock::time_point until)
        : name(std::move(responseName)), path(std::move(responsePath)), request(std::move(requestName)),
          deadline(until), wake(executor) {}

    const std::string name;
    const std::string path;
    const std::string request;  // its name, for the look at a time-out
    const Clock::time_point deadline;
    asio::steady_timer wake;  // on the waiting coroutine's executor
    // Under the poller's mutex:
    bool done = false;
    LookResult result;
    std::optional<UnansweredLook> unanswered;
};

std::shared_ptr<ResponsePoller> ResponsePoller::make(std::string ipcDir, HandoffTiming timing,
                                                     std::size_t maxWaiting) {
    return std::make_shared<ResponsePoller>(Private{}, std::move(ipcDir), timing, maxWaiting);
}

ResponsePoller::ResponsePoller(Private, std::string ipcDir, HandoffTiming timing, std::size_t maxWaiting)
    : ipcDir_(std::move(ipcDir)), timing_(timing), maxWaiting_(maxWaiting) {}

ResponsePoller::~ResponsePoller() = default;

ActionSlot ResponsePoller::takeSlot() { return ActionSlot(slotsTaken_, maxWaiting_); }

asio::awaitable<ResponsePoller::WaitResult> ResponsePoller::waitFor(std::string responseName, std::string requestName,
                                                                    Clock::time_point deadline) {
    // The first look is made here and now: an answer that is already there
    // costs no trip through the poller. A deadline already past is left to
    // the tick, which has the listing for the look at the time-out.
    std::string path = ipcPath(ipcDir_, responseName);
    LookResult first = lookForResponse(Clock::now() >= deadline, Listed::unknown,
                                       [&] { return platform::readWholeFile(path); });
    if (first.verdict == LookVerdict::answered) co_return WaitResult{first.verdict, std::move(first.bytes), {}, {}};

    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    auto waiter =
        std::make_shared<Waiter>(caller, std::move(responseName), std::move(path), std::move(requestName), deadline);
    waiter->wake.expires_at(Clock::time_point::max());
    enroll(waiter, caller);
    // Runs on the caller's strand, like the wake-up posted to it, which
    // therefore always finds this wait in progress.
    co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));

    std::lock_guard lock(mutex_);
    if (waiter->done) {
        co_return WaitResult{waiter->result.verdict, std::move(waiter->result.bytes), {}, std::move(waiter->unanswered)};
    }
    // Cancelled from outside: no look may complete it any more.
    if (const auto found = waiters_.find(waiter->name); found != waiters_.end() && found->second == waiter) {
        waiters_.erase(found);
    }
    co_return WaitResult{LookVerdict::notYet, {}, text::Error("wait for " + waiter->path + ": cancelled"), {}};
}

bool ResponsePoller::withdraw(const std::string& responseName) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        const auto found = waiters_.find(responseName);
        if (found == waiters_.end()) return false;
        waiter = found->second;
        waiters_.erase(found);
        waiter->done = true;
        waiter->result = {LookVerdict::withdrawAsked, {}};
    }
    wakeUp(waiter);
    return true;
}

void ResponsePoller::enroll(const std::shared_ptr<Waiter>& waiter, const asio::any_io_executor& caller) {
    std::lock_guard lock(mutex_);
    if (!strand_) strand_.emplace(asio::make_strand(poolExecutor(caller)));
    waiters_.emplace(waiter->name, waiter);
    asio::post(*strand_, [self = shared_from_this()] { self->startTicking(); });
}

void ResponsePoller::removeLateAnswer(std::string responseName, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    lateAnswers_.insert_or_assign(std::move(responseName), until);
    // A withdrawal follows a wait, so the strand is there.
    if (strand_) asio::post(*strand_, [self = shared_from_this()] { self->startTicking(); });
}

void ResponsePoller::removeLateAnswersListed(const std::unordered_set<std::string_view>& present) {
    std::vector<std::string> listed;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        std::erase_if(lateAnswers_, [&](const auto& entry) {
            if (present.contains(entry.first)) {
                listed.push_back(entry.first);
                return true;
            }
            return now >= entry.second;
        });
    }
    for (const std::string& name : listed) (void)platform::removePath(ipcPath(ipcDir_, name));  // best effort
}

void ResponsePoller::startTicking() {
    if (watchDue()) setUpWatch();
    if (ticking_) return;
    ticking_ = true;
    armTick();
}

void ResponsePoller::armTick() {
    if (!tick_) tick_.emplace(*strand_);
    tick_->expires_after(timing_.pollInterval);
    awaitTick();
}

// Every arming of the timer cancels the wait before it, so one chain of
// ticks runs at a time; a cancelled wait does nothing.
void ResponsePoller::awaitTick() {
    tick_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) self->onTick();
    });
}

void ResponsePoller::onTick() {
    if (!ticking_) {
        // Idle for a while: let go of the directory, which on some systems
        // cannot be removed for good while it is open. The next waiter
        // watches it again.
        watch_.reset();
        lastWatchAttempt_.reset();
        return;
    }
    bool anybody;
    {
        std::lock_guard lock(mutex_);
        anybody = !waiters_.empty() || !lateAnswers_.empty();
    }
    if (!anybody) {
        ticking_ = false;  // nobody waits: no ticks until somebody does
        if (watch_) {
            tick_->expires_after(watchLinger);
            awaitTick();
        }
        return;
    }
    if (watchDue()) setUpWatch();
    checkWatchedDirectory();

    // One listing for everybody; only the files it shows are read.
    text::Result<std::vector<std::string>> listing = platform::listDirectoryNames(ipcDir_);
    // The directory the watch was set on is gone (or unreadable).
    if (listing.error && watch_) watchDown(listing.error.message());
    std::unordered_set<std::string_view> present;
    for (const std::string& name : listing.value) {
        if (name.starts_with(responsePrefix)) present.insert(name);
    }
    removeLateAnswersListed(present);
    // A waiter whose file is not listed and whose deadline is ahead has had
    // its look ("not yet", nothing read) right here; only the others are
    // taken out, so a tick costs no copies for the many that just wait.
    std::vector<std::shared_ptr<Waiter>> due;
    bool anyExpired = false;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (const auto& [name, waiter] : waiters_) {
            const bool expired = now >= waiter->deadline;
            anyExpired = anyExpired || expired;
            if (expired || present.contains(name)) due.push_back(waiter);
        }
    }
    // The same listing tells every action that times out now what became of
    // its files.
    std::optional<UnansweredListing> unanswered;
    if (anyExpired) unanswered.emplace(listing.value);
    std::size_t timeOuts = 0;
    for (const auto& waiter : due) {
        if (timeOuts == timeOutsPerTick && Clock::now() >= waiter->deadline) continue;
        const Listed listed = present.contains(waiter->name) ? Listed::present : Listed::absent;
        if (look(waiter, listed, unanswered ? &*unanswered : nullptr)) ++timeOuts;
    }
    armTick();
}

// True when the look timed the wait out. Without a listing a passed
// deadline is left to the next tick, which brings one.
bool ResponsePoller::look(const std::shared_ptr<Waiter>& waiter, Listed listed, const UnansweredListing* listing) {
    const bool deadlinePassed = Clock::now() >= waiter->deadline;
    if (deadlinePassed && !listing) return false;
    LookResult result =
        lookForResponse(deadlinePassed, listed, [&] { return platform::readWholeFile(waiter->path); });
    if (result.verdict == LookVerdict::notYet) return false;
    if (result.verdict != LookVerdict::timedOut) {
        complete(waiter, std::move(result));
        return false;
    }
    complete(waiter, std::move(result), listing->lookFor(waiter->request, waiter->name));
    return true;
}

void ResponsePoller::complete(const std::shared_ptr<Waiter>& waiter, LookResult result,
                              std::optional<UnansweredLook> unanswered) {
    {
        std::lock_guard lock(mutex_);
        // Whoever takes it out of the set completes it: exactly once. The
        // name may be another wait's by now, started again after a
        // withdrawal the plugin had beaten.
        const auto found = waiters_.find(waiter->name);
        if (found == waiters_.end() || found->second != waiter) return;
        waiters_.erase(found);
        waiter->done = true;
        waiter->result = std::move(result);
        waiter->unanswered = std::move(unanswered);
    }
    wakeUp(waiter);
}

// A time in the past rather than cancel(): it wakes the wait even if it
// were not yet in progress.
void ResponsePoller::wakeUp(const std::shared_ptr<Waiter>& waiter) {
    asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.expires_at(Clock::time_point{}); });
}

// At most one attempt a second while it cannot be had.
bool ResponsePoller::watchDue() const {
    return !watch_ && (!lastWatchAttempt_ || Clock::now() - *lastWatchAttempt_ >= watchRetryPeriod);
}

void ResponsePoller::setUpWatch() {
    lastWatchAttempt_ = Clock::now();
    auto [watch, error] = platform::watchDirectory(
        *strand_, ipcDir_, [weak = weak_from_this()](const platform::DirectoryEvent& event) {
            if (auto self = weak.lock()) self->onWatchEvent(event);
        });
    if (error) {
        watchDown(error.message());
        return;
    }
    watch_ = std::move(watch);
    lastWatchCheck_ = *lastWatchAttempt_;
    watchDownLogged_ = false;
}

// Not every system reports a watched directory that was removed and made
// again; the path's identity tells, looked at once a second.
void ResponsePoller::checkWatchedDirectory() {
    if (!watch_) return;
    const Clock::time_point now = Clock::now();
    if (now - lastWatchCheck_ < watchRetryPeriod) return;
    lastWatchCheck_ = now;
    if (watch_->stillCurrent()) return;
    watchDown("watch " + ipcDir_ + ": the directory was removed or replaced");
}

void ResponsePoller::onWatchEvent(const platform::DirectoryEvent& event) {
    using Kind = platform::DirectoryEvent::Kind;
    if (event.kind == Kind::lost) {
        watchDown(event.detail);
        return;
    }
    // After an overflow the ticks find what the watch missed.
    if (event.kind != Kind::arrived || !event.name.starts_with(responsePrefix)) return;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        const auto found = waiters_.find(event.name);
        if (found == waiters_.end()) return;
        waiter = found->second;
    }
    look(waiter, Listed::present, nullptr);
}

// Drops the watch; the ticks carry on alone. Said once per outage.
void ResponsePoller::watchDown(const std::string& why) {
    watch_.reset();
    if (watchDownLogged_) return;
    watchDownLogged_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.pollInterval).count();
    logging::logf("[helper] ipc watch unavailable: %s; polling every %dms", why, static_cast<std::int64_t>(ms));
}

}  // namespace ipc
