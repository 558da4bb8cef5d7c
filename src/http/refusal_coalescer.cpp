#include "http/refusal_coalescer.hpp"

namespace http {

// An entry that holds nothing, waits for no reminder and whose second is
// over says nothing its absence would not: the next refusal writes at once.
void RefusalCoalescer::prune(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        if (e.held == 0 && !e.reminderSet && now - e.lastLine >= window) {
            if (it->first.path) --pairs_;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

RefusalCoalescer::Key RefusalCoalescer::keyFor(std::string_view reason, std::string_view path, Clock::time_point now) {
    Key key{std::string(reason), std::string(path)};
    if (entries_.contains(key)) return key;
    if (pairs_ >= maxPairs_) prune(now);
    // A page that varies the path would otherwise make a pair of each.
    if (pairs_ >= maxPairs_) key.path.reset();
    return key;
}

RefusalCoalescer::Outcome RefusalCoalescer::refused(std::string_view reason, std::string_view method,
                                                    std::string_view path, Clock::time_point now) {
    Outcome out;
    out.key = keyFor(reason, path, now);
    const auto [it, added] = entries_.try_emplace(out.key);
    if (added && out.key.path) ++pairs_;
    Entry& e = it->second;
    if (added || now - e.lastLine >= window) {
        out.line = Line{out.key.reason, std::string(method), std::string(path), e.held + 1, !out.key.path};
        e.held = 0;
        e.lastLine = now;
        return out;
    }
    ++e.held;
    e.method = method;
    e.path = path;
    if (!e.reminderSet) {
        e.reminderSet = true;
        out.remindAt = e.lastLine + window;
    }
    return out;
}

RefusalCoalescer::Outcome RefusalCoalescer::due(const Key& key, Clock::time_point now) {
    Outcome out;
    out.key = key;
    const auto it = entries_.find(key);
    if (it == entries_.end()) return out;
    Entry& e = it->second;
    e.reminderSet = false;
    if (e.held == 0) return out;
    if (now - e.lastLine < window) {
        // A refusal after the second wrote a line meanwhile, and more were
        // held since: their turn comes a second after that line.
        e.reminderSet = true;
        out.remindAt = e.lastLine + window;
        return out;
    }
    out.line = Line{key.reason, e.method, e.path, e.held, !key.path};
    e.held = 0;
    e.lastLine = now;
    return out;
}

}  // namespace http
