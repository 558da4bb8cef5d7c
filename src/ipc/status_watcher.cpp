#include "ipc/status_watcher.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "ipc/pool_executor.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr auto lookPeriod = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<StatusWatcher> StatusWatcher::make(std::string ipcDir) {
    return std::make_shared<StatusWatcher>(Private{}, std::move(ipcDir));
}

StatusWatcher::StatusWatcher(Private, std::string ipcDir) : ipcDir_(std::move(ipcDir)) {}

StatusWatcher::~StatusWatcher() = default;

std::unique_ptr<StatusWatcher::Subscription> StatusWatcher::subscribe(const asio::any_io_executor& caller) {
    auto listener = std::make_shared<Listener>(caller);
    {
        std::lock_guard lock(mutex_);
        if (!strand_) strand_.emplace(asio::make_strand(poolExecutor(caller)));
        listeners_.push_back(listener);
        asio::post(*strand_, [self = shared_from_this(), listener] {
            self->reconcile();
            self->refresh(listener);
        });
    }
    return std::make_unique<Subscription>(shared_from_this(), std::move(listener));
}

void StatusWatcher::runForGood(const asio::any_io_executor& executor, ReportSink report) {
    std::lock_guard lock(mutex_);
    forGood_ = true;
    reportSink_ = std::move(report);
    if (!strand_) strand_.emplace(asio::make_strand(poolExecutor(executor)));
    asio::post(*strand_, [self = shared_from_this()] {
        self->reconcile();
        self->refresh();
    });
}

void StatusWatcher::leave(const std::shared_ptr<Listener>& listener) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, listener);
    if (listeners_.empty()) asio::post(*strand_, [self = shared_from_this()] { self->reconcile(); });
}

StatusWatcher::Reading StatusWatcher::latest() {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::size_t StatusWatcher::listenerCount() {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

// Starts or stops to match whether anybody listens now: the posts that ask
// for it may arrive in any number and order.
void StatusWatcher::reconcile() {
    bool wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = forGood_ || !listeners_.empty();
    }
    if (wanted && !running_) start();
    else if (!wanted && running_) stop();
}

void StatusWatcher::start() {
    running_ = true;
    ++run_;
    if (!tick_) tick_.emplace(*strand_);
    if (!expiry_) expiry_.emplace(*strand_);
    if (!nextRead_) nextRead_.emplace(*strand_);
    if (!secondLook_) secondLook_.emplace(*strand_);
    readWanted_ = false;
    secondLookDue_ = false;
    setUpWatch();
    armTick();
}

// Lets go of the directory, which on some systems cannot be removed for
// good while it is watched.
void StatusWatcher::stop() {
    running_ = false;
    watch_.reset();
    tick_->cancel();
    expiry_->cancel();
    nextRead_->cancel();
    readWanted_ = false;
    secondLook_->cancel();
    secondLookDue_ = false;
}

// A listener's first reading comes from here too, never from a look of its
// own: what it was sent is then always a reading this watcher published, so
// a later reading that equals the one before cannot leave it behind.
void StatusWatcher::refresh(const std::shared_ptr<Listener>& requester) {
    PluginReading reading = readPluginOnce(ipcDir_);
    lastRead_ = Clock::now();
    readWanted_ = false;  // this reading serves a change that waits for one
    armExpiry(reading.status.alive);
    std::vector<PluginLogLine> lines;
    if (!holdForSecondLook(reading)) lines = report_.update(reading);
    PluginStatus& status = reading.status;
    std::vector<std::shared_ptr<Listener>> wake;
    ReportSink report;
    {
        std::lock_guard lock(mutex_);
        if (forGood_) report = reportSink_;
        const bool changed = latest_.count == 0 || differsBeyondAge(latest_.status, status);
        latest_.status = std::move(status);
        ++latest_.count;
        if (changed) {
            ++latest_.generation;
            wake = listeners_;
        } else if (requester) {
            wake.push_back(requester);
        }
    }
    for (const auto& listener : wake) {
        asio::post(listener->wake.get_executor(), [listener] { listener->wake.cancel(); });
    }
    // Only a watcher that runs for good sees every change, so only its
    // account of them is worth a line.
    if (report) {
        for (const PluginLogLine& line : lines) report(line);
    }
}

// A plugin that rewrites its heartbeat in place can be caught half-way (and
// Windows tells of a write while it happens): a fault the log has not named
// yet waits for a second look, which a later change may bring sooner.
bool StatusWatcher::holdForSecondLook(const PluginReading& reading) {
    const bool newFault = reading.health.kind == HeartbeatHealth::Kind::unreadable &&
                          report_.unreadableReason() != reading.health.reason;
    if (!newFault || secondLookDue_) {
        secondLookDue_ = false;
        return false;
    }
    secondLookDue_ = true;
    secondLook_->expires_after(secondLookDelay);
    secondLook_->async_wait([self = shared_from_this(), run = run_](const boost::system::error_code& ec) {
        if (!ec && self->current(run) && self->secondLookDue_) self->refresh();
    });
    return true;
}

// The notices of one batch of changes arrive one after another on the
// strand; the posted read runs after them all. A change soon after a read
// waits for the rest of readGap, so a plugin that rewrites its heartbeat on
// every tick costs a reading per readGap, the last one after its last write.
void StatusWatcher::requestRead() {
    if (readWanted_) return;
    readWanted_ = true;
    const auto readIfWanted = [self = shared_from_this(), run = run_] {
        if (self->current(run) && self->readWanted_) self->refresh();
    };
    const Clock::time_point due = lastRead_ + readGap;
    if (Clock::now() >= due) {
        nextRead_->cancel();
        asio::post(*strand_, readIfWanted);
        return;
    }
    nextRead_->expires_at(due);
    nextRead_->async_wait([readIfWanted](const boost::system::error_code& ec) {
        if (!ec) readIfWanted();
    });
}

// The turn to "not alive" comes when the heartbeat's age reaches the
// threshold, with no file touched; a reading then finds it so. Every reading
// sets the timer anew, so it fires at most once per reading.
void StatusWatcher::armExpiry(const AliveResult& alive) {
    const std::optional<std::chrono::milliseconds> left = untilStale(alive);
    if (!left) {
        expiry_->cancel();
        return;
    }
    expiry_->expires_after(*left);
    expiry_->async_wait([self = shared_from_this(), run = run_](const boost::system::error_code& ec) {
        if (!ec && self->current(run)) self->refresh();
    });
}

void StatusWatcher::armTick() {
    tick_->expires_after(lookPeriod);
    tick_->async_wait([self = shared_from_this(), run = run_](const boost::system::error_code& ec) {
        if (!ec && self->current(run)) self->onTick();
    });
}

// Once a second: with a watch, whether its directory is still the one at the
// path (not every system reports a removal); without, another try at a
// watch and a look of its own.
void StatusWatcher::onTick() {
    if (watch_ && !watch_->stillCurrent()) {
        watchDown("watch " + ipcDir_ + ": the directory was removed or replaced");
        refresh();
    } else if (!watch_) {
        setUpWatch();
        refresh();
    }
    armTick();
}

void StatusWatcher::setUpWatch() {
    auto [watch, error] = platform::watchDirectory(
        *strand_, ipcDir_,
        [weak = weak_from_this()](const platform::DirectoryEvent& event) {
            if (auto self = weak.lock()) self->onWatchEvent(event);
        },
        platform::WatchFor::everyChange);
    if (error) {
        watchDown(error.message());
        return;
    }
    watch_ = std::move(watch);
    watchDownLogged_ = false;
}

void StatusWatcher::onWatchEvent(const platform::DirectoryEvent& event) {
    using Kind = platform::DirectoryEvent::Kind;
    if (!running_) return;
    switch (event.kind) {
        case Kind::lost:
            watchDown(event.detail);
            refresh();
            return;
        case Kind::overflow:
            requestRead();
            return;
        case Kind::appeared:
            // A heartbeat created in place is still empty; its write follows.
            // Names compare without regard to case, as Windows and the plugin
            // there do; an ASCII fold is enough for these two.
            if (text::equalsIgnoreCase(event.name, "close-requested")) requestRead();
            return;
        case Kind::arrived:
        case Kind::written:
        case Kind::removed:
            if (text::equalsIgnoreCase(event.name, "heartbeat.json") ||
                text::equalsIgnoreCase(event.name, "close-requested")) {
                requestRead();
            }
            return;
    }
}

// Drops the watch; the ticks look on their own. Said once per outage.
void StatusWatcher::watchDown(const std::string& why) {
    watch_.reset();
    if (watchDownLogged_) return;
    watchDownLogged_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lookPeriod).count();
    logging::logf("[helper] status watch unavailable: %s; looking every %dms", why, static_cast<std::int64_t>(ms));
}

}  // namespace ipc
