// The guard's refusal lines over a clock the test sets: at most one line a
// second per reason and path, every held refusal counted in a later line.
#include "http/refusal_coalescer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Coalescer = http::RefusalCoalescer;
using std::chrono::milliseconds;

const Coalescer::Clock::time_point start{};  // any origin will do

// One refusal (method set) or one reminder (method empty) at t ms, and what
// comes of it: the line written now ("" for none) and when a reminder is
// asked for (-1 for none).
struct Step {
    int t;
    const char* reason;
    const char* method;
    const char* path;  // nullptr: the reason's key for untracked paths
    const char* line;
    int remindAt;
};

std::string describe(const Coalescer::Outcome& o) {
    if (!o.line) return "";
    std::string text = o.line->reason + " " + o.line->method + " " + o.line->path;
    if (o.line->count != 1 || o.line->anyPath) text += " x" + std::to_string(o.line->count);
    if (o.line->anyPath) text += " any path";
    return text;
}

void play(Coalescer& c, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        const auto now = start + milliseconds(s.t);
        const Coalescer::Outcome o =
            *s.method ? c.refused(s.reason, s.method, s.path, now)
                      : c.due({s.reason, s.path ? std::optional<std::string>(s.path) : std::nullopt}, now);
        const std::string where = "at " + std::to_string(s.t) + " ms, " + s.reason + " " + (s.path ? s.path : "(any)");
        EXPECT_EQ(describe(o), s.line) << where;
        EXPECT_EQ(o.remindAt ? (*o.remindAt - start) / milliseconds(1) : -1, s.remindAt) << where;
    }
}

TEST(RefusalCoalescer, OneLineASecondPerReasonAndPath) {
    Coalescer c;
    play(c, {
                {0, "host", "GET", "/a", "host GET /a", -1},
                {100, "host", "POST", "/a", "", 1000},  // held; the reminder is set once
                {200, "host", "GET", "/a", "", -1},
                {300, "cross-site", "GET", "/a", "cross-site GET /a", -1},  // another reason
                {400, "host", "GET", "/b", "host GET /b", -1},              // another path
                // The reminder writes the held two, as the last of them.
                {1000, "host", "", "/a", "host GET /a x2", -1},
                {1500, "host", "GET", "/a", "", 2000},
                // The timer ran late: a refusal after the second writes at
                // once and takes the held one along.
                {2100, "host", "GET", "/a", "host GET /a x2", -1},
                {2150, "host", "DELETE", "/a", "", -1},
                // The late reminder finds a line written 50 ms ago: later.
                {2150, "host", "", "/a", "", 3100},
                {3100, "host", "", "/a", "host DELETE /a", -1},
                {3200, "host", "", "/a", "", -1},  // a stray reminder with nothing held
                {5000, "host", "GET", "/a", "host GET /a", -1},
            });
}

TEST(RefusalCoalescer, PastThePairBoundRefusalsAreCoalescedByReason) {
    Coalescer c(2);
    play(c, {
                {0, "host", "GET", "/1", "host GET /1", -1},
                {0, "host", "GET", "/2", "host GET /2", -1},
                {0, "host", "GET", "/3", "host GET /3 x1 any path", -1},
                {10, "host", "GET", "/4", "", 1000},
                {20, "host", "POST", "/5", "", -1},
                {30, "host", "GET", "/1", "", 1000},  // a tracked pair stays its own
                {40, "cross-site", "GET", "/6", "cross-site GET /6 x1 any path", -1},
                {1000, "host", "", nullptr, "host POST /5 x2 any path", -1},
                {1000, "host", "", "/1", "host GET /1", -1},
                // /2 has been quiet for a second: its place goes to /7.
                {1500, "host", "GET", "/7", "host GET /7", -1},
                // The pairs are full again, and the reason's key had its
                // line 600 ms ago.
                {1600, "host", "GET", "/8", "", 2000},
                {2000, "host", "", nullptr, "host GET /8 x1 any path", -1},
            });
}

// A page that varies the path cannot grow the state: a few pairs and one
// key per reason, however many paths it tries.
TEST(RefusalCoalescer, TrackedKeysStayBounded) {
    Coalescer c(4);
    std::size_t lines = 0;
    for (int i = 0; i < 10000; ++i) {
        const auto now = start + milliseconds(i / 10);  // ten paths a millisecond, for a second
        lines += c.refused(i % 2 ? "host" : "cross-site", "GET", "/thumbs/" + std::to_string(i), now).line ? 1 : 0;
        ASSERT_LE(c.tracked(), 4u + 2u) << i;
    }
    // The four pairs' first lines and one for each reason's other paths.
    EXPECT_EQ(lines, 4u + 2u);
}

}  // namespace
