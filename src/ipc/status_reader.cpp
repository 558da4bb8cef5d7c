#include "ipc/status_reader.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "ipc/ipc_dir.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr auto unwatchedLookPeriod = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<StatusReader> StatusReader::make(Strand strand, std::string ipcDir, Sink sink) {
    return std::make_shared<StatusReader>(Private{}, std::move(strand), std::move(ipcDir), std::move(sink));
}

StatusReader::StatusReader(Private, Strand strand, std::string ipcDir, Sink sink)
    : strand_(std::move(strand)),
      ipcDir_(std::move(ipcDir)),
      sink_(std::move(sink)),
      tick_(strand_),
      expiry_(strand_),
      nextRead_(strand_),
      secondLookTimer_(strand_) {}

void StatusReader::start() {
    running_ = true;
    ++run_;
    readWanted_ = false;
    secondLookDue_.reset();
    secondLook_.reset();
    setUpWatch();
    armTick();
}

void StatusReader::stop() {
    running_ = false;
    watch_.reset();
    tick_.cancel();
    expiry_.cancel();
    nextRead_.cancel();
    readWanted_ = false;
    secondLookTimer_.cancel();
    secondLookDue_.reset();
}

// Runs action when the timer fires, unless the reader stopped (or stopped
// and started again) in the meantime.
template <class Action>
void StatusReader::after(asio::steady_timer& timer, Action action) {
    timer.async_wait([self = shared_from_this(), run = run_, action](const boost::system::error_code& ec) {
        if (!ec && self->current(run)) action(*self);
    });
}

PluginReading StatusReader::readNow() {
    PluginReading reading = readPluginOnce(ipcDir_);
    lastRead_ = Clock::now();
    readWanted_ = false;  // this reading serves a change that waits for one
    SecondLook::Outcome outcome = secondLook_.take(std::move(reading), lastRead_, unixMillisNow());
    armExpiry(outcome.told.status.alive);
    armSecondLook(outcome.lookAgainAt);
    return std::move(outcome.told);
}

// The notices of one batch of changes arrive one after another on the
// strand; the posted read runs after them all. A change soon after a read
// waits for the rest of readGap, so a plugin that rewrites its heartbeat on
// every tick costs a reading per readGap, the last one after its last write.
void StatusReader::requestRead() {
    if (readWanted_) return;
    readWanted_ = true;
    const auto readIfWanted = [self = shared_from_this(), run = run_] {
        if (self->current(run) && self->readWanted_) self->readForSink();
    };
    const Clock::time_point due = lastRead_ + readGap;
    if (Clock::now() >= due) {
        nextRead_.cancel();
        asio::post(strand_, readIfWanted);
        return;
    }
    nextRead_.expires_at(due);
    nextRead_.async_wait([readIfWanted](const boost::system::error_code& ec) {
        if (!ec) readIfWanted();
    });
}

// The turn to "not alive" comes when the heartbeat's age reaches the
// threshold, with no file touched; a reading then finds it so. Every reading
// sets the timer anew, so it fires at most once per reading.
void StatusReader::armExpiry(const AliveResult& alive) {
    const std::optional<std::chrono::milliseconds> left = untilStale(alive);
    if (!left) {
        expiry_.cancel();
        return;
    }
    expiry_.expires_after(*left);
    after(expiry_, [](StatusReader& self) { self.readForSink(); });
}

// The second look is a reading of its own, not left to the next change: a
// plugin that went away writes nothing more.
void StatusReader::armSecondLook(std::optional<Clock::time_point> due) {
    if (due == secondLookDue_) return;
    secondLookDue_ = due;
    if (!due) {
        secondLookTimer_.cancel();
        return;
    }
    secondLookTimer_.expires_at(*due);
    after(secondLookTimer_, [](StatusReader& self) {
        self.secondLookDue_.reset();
        self.readForSink();
    });
}

void StatusReader::armTick() {
    tick_.expires_after(unwatchedLookPeriod);
    after(tick_, [](StatusReader& self) { self.onTick(); });
}

// Once a second: with a watch, whether its directory is still the one at the
// path (not every system reports a removal); without, another try at a
// watch and a look of its own.
void StatusReader::onTick() {
    if (watch_ && !watch_->stillCurrent()) {
        watchDown("watch " + ipcDir_ + ": the directory was removed or replaced");
        readForSink();
    } else if (!watch_) {
        setUpWatch();
        readForSink();
    }
    armTick();
}

void StatusReader::setUpWatch() {
    auto [watch, error] = platform::watchDirectory(
        strand_, ipcDir_,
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

void StatusReader::onWatchEvent(const platform::DirectoryEvent& event) {
    using Kind = platform::DirectoryEvent::Kind;
    if (!running_) return;
    switch (event.kind) {
        case Kind::lost:
            watchDown(event.detail);
            readForSink();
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
void StatusReader::watchDown(const std::string& why) {
    watch_.reset();
    if (watchDownLogged_) return;
    watchDownLogged_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(unwatchedLookPeriod).count();
    logging::logf("[helper] status watch unavailable: %s; looking every %dms", why, static_cast<std::int64_t>(ms));
}

}  // namespace ipc
