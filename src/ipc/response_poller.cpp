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

}  // namespace

struct ResponsePoller::Waiter {
    Waiter(const asio::any_io_executor& executor, std::string responseName, std::string responsePath,
           Clock::time_point until)
        : name(std::move(responseName)), path(std::move(responsePath)), deadline(until), wake(executor) {}

    const std::string name;
    const std::string path;
    const Clock::time_point deadline;
    asio::steady_timer wake;  // on the waiting coroutine's executor
    // Under the poller's mutex:
    bool done = false;
    LookResult result;
};

std::shared_ptr<ResponsePoller> ResponsePoller::make(std::string ipcDir, HandoffTiming timing) {
    return std::make_shared<ResponsePoller>(Private{}, std::move(ipcDir), timing);
}

ResponsePoller::ResponsePoller(Private, std::string ipcDir, HandoffTiming timing)
    : ipcDir_(std::move(ipcDir)), timing_(timing) {}

ResponsePoller::~ResponsePoller() = default;

asio::awaitable<ResponsePoller::WaitResult> ResponsePoller::waitFor(std::string responseName,
                                                                    Clock::time_point deadline) {
    // The first look is made here and now: an answer that is already there
    // costs no trip through the poller.
    std::string path = ipcPath(ipcDir_, responseName);
    LookResult first = lookForResponse(Clock::now() >= deadline, Listed::unknown,
                                       [&] { return platform::readWholeFile(path); });
    if (first.verdict != LookVerdict::notYet) co_return WaitResult{first.verdict, std::move(first.bytes), {}};

    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(caller, std::move(responseName), std::move(path), deadline);
    waiter->wake.expires_at(Clock::time_point::max());
    enroll(waiter, caller);
    // Runs on the caller's strand, like the wake-up posted to it, which
    // therefore always finds this wait in progress.
    co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));

    std::lock_guard lock(mutex_);
    if (waiter->done) co_return WaitResult{waiter->result.verdict, std::move(waiter->result.bytes), {}};
    // Cancelled from outside: no look may complete it any more.
    waiters_.erase(waiter->name);
    co_return WaitResult{LookVerdict::notYet, {}, text::Error("wait for " + waiter->path + ": cancelled")};
}

void ResponsePoller::enroll(const std::shared_ptr<Waiter>& waiter, const asio::any_io_executor& caller) {
    std::lock_guard lock(mutex_);
    if (!strand_) strand_.emplace(asio::make_strand(poolExecutor(caller)));
    waiters_.emplace(waiter->name, waiter);
    asio::post(*strand_, [self = shared_from_this()] { self->startTicking(); });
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
        anybody = !waiters_.empty();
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
    std::unordered_set<std::string> present;
    for (std::string& name : listing.value) {
        if (name.starts_with(responsePrefix)) present.insert(std::move(name));
    }
    // A waiter whose file is not listed and whose deadline is ahead has had
    // its look ("not yet", nothing read) right here; only the others are
    // taken out, so a tick costs no copies for the many that just wait.
    std::vector<std::shared_ptr<Waiter>> due;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (const auto& [name, waiter] : waiters_) {
            if (now >= waiter->deadline || present.contains(name)) due.push_back(waiter);
        }
    }
    for (const auto& waiter : due) {
        look(waiter, present.contains(waiter->name) ? Listed::present : Listed::absent);
    }
    armTick();
}

void ResponsePoller::look(const std::shared_ptr<Waiter>& waiter, Listed listed) {
    LookResult result = lookForResponse(Clock::now() >= waiter->deadline, listed,
                                        [&] { return platform::readWholeFile(waiter->path); });
    if (result.verdict != LookVerdict::notYet) complete(waiter, std::move(result));
}

void ResponsePoller::complete(const std::shared_ptr<Waiter>& waiter, LookResult result) {
    {
        std::lock_guard lock(mutex_);
        // Whoever takes it out of the set completes it: exactly once.
        if (waiters_.erase(waiter->name) == 0) return;
        waiter->done = true;
        waiter->result = std::move(result);
    }
    // A time in the past rather than cancel(): it wakes the wait even if it
    // were not yet in progress.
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
    look(waiter, Listed::present);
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
