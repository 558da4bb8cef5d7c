#pragma once
// One of a bounded number of places (open event streams, open sockets),
// held for as long as the object lives.
#include <atomic>
#include <cstddef>

namespace endpoints {

class OpenPlace {
public:
    OpenPlace(std::atomic<std::size_t>& open, std::size_t max) : open_(open) {
        std::size_t now = open_.load();
        do {
            if (now >= max) return;
        } while (!open_.compare_exchange_weak(now, now + 1));
        held_ = true;
    }
    ~OpenPlace() { release(); }
    // Gives the place back before the object goes, for a holder whose
    // object outlives its use.
    void release() {
        if (held_) open_.fetch_sub(1);
        held_ = false;
    }
    OpenPlace(const OpenPlace&) = delete;
    OpenPlace& operator=(const OpenPlace&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<std::size_t>& open_;
    bool held_ = false;
};

}  // namespace endpoints
