#pragma once
// One of a bounded number of places (open event streams, open sockets,
// actions waiting for the plugin, connections being refused), counted in a
// shared atomic and held for as long as the object holds it.
#include <atomic>
#include <cstddef>
#include <utility>

namespace text {

class Place {
public:
    // Holds nothing.
    Place() = default;
    // Takes a place when fewer than max are taken; holds nothing otherwise.
    Place(std::atomic<std::size_t>& count, std::size_t max) {
        std::size_t now = count.load();
        do {
            if (now >= max) return;
        } while (!count.compare_exchange_weak(now, now + 1));
        count_ = &count;
    }
    Place(Place&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::exchange(other.count_, nullptr);
        }
        return *this;
    }
    ~Place() { release(); }

    bool held() const { return count_ != nullptr; }
    explicit operator bool() const { return held(); }
    // Gives the place back before the object goes, for a holder whose
    // object outlives its use.
    void release() {
        if (count_) count_->fetch_sub(1);
        count_ = nullptr;
    }

private:
    std::atomic<std::size_t>* count_ = nullptr;  // where the place was taken, while held
};

}  // namespace text
