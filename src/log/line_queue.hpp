#pragma once
// Lines on their way to standard error. Callers hand a line over and go on;
// one thread of the queue's own writes them, one write request per line, so
// a reader that stops reading (a pipe nobody drains, a console paused by a
// selection) holds up that thread alone. While the bytes waiting are at the
// bound, further lines are dropped and counted, and a note with the count
// goes out before the next line that gets through (or on its own once
// everything waiting is written).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

class LineQueue {
public:
    // Takes one whole write; may block as long as the reader lets it.
    using Sink = std::function<void(std::string_view bytes)>;
    // The note that stands for `dropped` lines, built when it is written.
    using DroppedNote = std::function<std::string(std::uint64_t dropped)>;

    // Starts the writer. If no thread can be started, lines are written by
    // the caller instead, as before there was a queue.
    LineQueue(std::size_t byteBound, Sink sink, DroppedNote note);
    // Stops the writer once everything queued is written, and joins it; a
    // sink that never returns blocks this too.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues `bytes` as one write, or counts it dropped if the bytes waiting
    // and these would pass the bound (a write longer than the bound is
    // queued only when nothing waits). Never waits for the sink.
    void push(std::string bytes);

    // Waits until every write queued before the call, and any note owed,
    // has left through the sink, or until the deadline passes. True if all
    // did.
    bool flushUntil(std::chrono::steady_clock::time_point deadline);

private:
    struct Entry {
        std::string bytes;
        std::uint64_t droppedBefore;  // lines dropped between the previous entry and this one
    };

    void writeAll();
    bool settled(std::uint64_t upTo) const;

    const std::size_t byteBound_;
    const Sink sink_;
    const DroppedNote note_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer: something to write, or stop
    std::condition_variable written_;  // flushers: the writer made progress
    std::deque<Entry> entries_;
    std::size_t bytesWaiting_ = 0;
    std::uint64_t droppedSinceLast_ = 0;  // dropped after the last queued entry
    std::uint64_t pushed_ = 0;            // entries queued so far
    std::uint64_t done_ = 0;              // entries through the sink so far
    bool noteInFlight_ = false;           // a note for lines dropped last is being written
    bool stopping_ = false;
    bool direct_ = false;  // no writer thread: push writes itself
    std::thread writer_;
};

}  // namespace logging
