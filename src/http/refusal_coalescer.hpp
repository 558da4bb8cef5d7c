#pragma once
// Which of the guard's refusals get a log line: a page can repeat a refused
// request as fast as it likes, and every refusal still gets its 403, but per
// reason and path at most one line a second goes out. A refusal within a
// second of its pair's last line is held and counted; the count goes out
// with the pair's next line, written by the next refusal after the second or
// by the reminder the caller sets, whichever comes first. Only a few pairs
// are tracked at a time; past them, refusals are coalesced by reason alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class RefusalCoalescer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration window = std::chrono::seconds(1);
    static constexpr std::size_t defaultPairs = 16;

    // A reason and path, or without a path the reason's refusals on paths not
    // tracked on their own.
    struct Key {
        std::string reason;
        std::optional<std::string> path;
        auto operator<=>(const Key&) const = default;
    };

    // A line to write now, for the last refusal it stands for.
    struct Line {
        std::string reason;
        std::string method;
        std::string path;
        std::uint64_t count = 1;  // refusals since the previous line of its key, the shown one included
        bool anyPath = false;     // counted by reason alone: the count spans paths
    };

    struct Outcome {
        std::optional<Line> line;
        // When set, call due(key, ...) at that time (a timer): a line is held.
        std::optional<Clock::time_point> remindAt;
        Key key;
    };

    explicit RefusalCoalescer(std::size_t maxPairs = defaultPairs) : maxPairs_(maxPairs) {}

    Outcome refused(std::string_view reason, std::string_view method, std::string_view path, Clock::time_point now);
    // The reminder that refused() asked for: the held line once its second
    // is over, or a later time to be asked again.
    Outcome due(const Key& key, Clock::time_point now);

    // Keys tracked now, the by-reason ones included.
    std::size_t tracked() const { return entries_.size(); }

private:
    struct Entry {
        Clock::time_point lastLine{};
        std::uint64_t held = 0;
        std::string method;  // of the last refusal held
        std::string path;
        bool reminderSet = false;
    };

    Key keyFor(std::string_view reason, std::string_view path, Clock::time_point now);
    void prune(Clock::time_point now);

    std::size_t maxPairs_;
    std::size_t pairs_ = 0;  // entries with a path
    std::map<Key, Entry> entries_;
};

}  // namespace http
