#include "ipc/status_watcher.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "ipc/pool_executor.hpp"

namespace ipc {

namespace asio = boost::asio;

std::shared_ptr<StatusWatcher> StatusWatcher::make(std::string ipcDir) {
    return std::make_shared<StatusWatcher>(Private{}, std::move(ipcDir));
}

StatusWatcher::StatusWatcher(Private, std::string ipcDir) : ipcDir_(std::move(ipcDir)) {}

StatusWatcher::~StatusWatcher() = default;

void StatusWatcher::prepare(const asio::any_io_executor& executor) {
    if (strand_) return;
    strand_.emplace(asio::make_strand(poolExecutor(executor)));
    // The reader's timers may outlive the publisher until the io_context
    // goes; what they read then has nobody to tell.
    reader_ = StatusReader::make(*strand_, ipcDir_, [weak = weak_from_this()](PluginReading reading) {
        if (auto self = weak.lock()) self->publish(std::move(reading));
    });
}

std::unique_ptr<StatusWatcher::Subscription> StatusWatcher::subscribe(const asio::any_io_executor& caller) {
    auto listener = std::make_shared<Listener>(caller);
    {
        std::lock_guard lock(mutex_);
        prepare(caller);
        listeners_.push_back(listener);
        asio::post(*strand_, [self = shared_from_this(), listener] {
            self->reconcile();
            self->publish(self->reader_->readNow(), listener);
        });
    }
    return std::make_unique<Subscription>(shared_from_this(), std::move(listener));
}

void StatusWatcher::runForGood(const asio::any_io_executor& executor, ReportSink report) {
    std::lock_guard lock(mutex_);
    forGood_ = true;
    reportSink_ = std::move(report);
    prepare(executor);
    asio::post(*strand_, [self = shared_from_this()] {
        self->reconcile();
        self->publish(self->reader_->readNow());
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

// Starts or stops the reader to match whether anybody listens now: the
// posts that ask for it may arrive in any number and order.
void StatusWatcher::reconcile() {
    bool wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = forGood_ || !listeners_.empty();
    }
    if (wanted && !reader_->running()) reader_->start();
    else if (!wanted && reader_->running()) reader_->stop();
}

// A listener's first reading comes from here too, never from a look of its
// own: what it was sent is then always a reading this watcher published, so
// a later reading that equals the one before cannot leave it behind.
void StatusWatcher::publish(PluginReading reading, const std::shared_ptr<Listener>& requester) {
    const std::vector<PluginLogLine> lines = report_.update(reading);
    std::vector<std::shared_ptr<Listener>> wake;
    ReportSink report;
    {
        std::lock_guard lock(mutex_);
        if (forGood_) report = reportSink_;
        PluginStatus& status = reading.status;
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

}  // namespace ipc
