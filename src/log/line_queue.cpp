#include "log/line_queue.hpp"

#include <system_error>
#include <utility>

namespace logging {

LineQueue::LineQueue(std::size_t byteBound, Sink sink, DroppedNote note)
    : byteBound_(byteBound), sink_(std::move(sink)), note_(std::move(note)) {
    try {
        writer_ = std::thread([this] { writeAll(); });
    } catch (const std::system_error&) {
        // Out of threads or memory at start-up: the log still works, only
        // synchronously.
        direct_ = true;
    }
}

LineQueue::~LineQueue() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void LineQueue::push(std::string bytes) {
    if (direct_) {
        sink_(bytes);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A line longer than the bound still goes when nothing waits; so a
        // drop always has an entry queued before it, and the writer comes
        // round to the note.
        if (bytesWaiting_ > 0 && bytesWaiting_ + bytes.size() > byteBound_) {
            ++droppedSinceLast_;
            return;
        }
        bytesWaiting_ += bytes.size();
        entries_.push_back({std::move(bytes), std::exchange(droppedSinceLast_, 0)});
        ++pushed_;
    }
    wake_.notify_one();
}

bool LineQueue::settled(std::uint64_t upTo) const {
    return done_ >= upTo && droppedSinceLast_ == 0 && !noteInFlight_;
}

bool LineQueue::flushUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (direct_) return true;
    const std::uint64_t upTo = pushed_;
    return written_.wait_until(lock, deadline, [&] { return settled(upTo); });
}

// The sink is called with the lock released, so pushes never wait for it;
// entries leave in the order they came, each one whole.
void LineQueue::writeAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!entries_.empty()) {
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            bytesWaiting_ -= entry.bytes.size();
            lock.unlock();
            if (entry.droppedBefore > 0) sink_(note_(entry.droppedBefore));
            sink_(entry.bytes);
            lock.lock();
            ++done_;
            written_.notify_all();
        } else if (droppedSinceLast_ > 0) {
            // Everything that got in is out, so the reader drains again:
            // say what was lost without waiting for another line.
            const std::uint64_t dropped = std::exchange(droppedSinceLast_, 0);
            noteInFlight_ = true;
            lock.unlock();
            sink_(note_(dropped));
            lock.lock();
            noteInFlight_ = false;
            written_.notify_all();
        } else if (stopping_) {
            return;
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace logging
