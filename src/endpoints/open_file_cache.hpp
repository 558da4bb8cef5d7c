#pragma once
// Served files kept open between requests, with their first bytes in
// memory, so that a repeated request for a UI file costs one status query
// of its path instead of an open, a status query, a read and a close.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform.hpp"

namespace endpoints {

// A kept file serves a request only while its path's status shows the same
// version (file, size, write and change times) as when it was kept. A file
// whose write or change time lies less than settleSeconds back is not kept:
// the file system's clock moves in steps, and two writes within one step
// would leave the same times behind different bytes. Where the system has
// no version of a path's status (Windows), nothing is kept and every
// request opens its file.
class OpenFileCache {
public:
    static constexpr std::size_t defaultCapacity = 64;
    static constexpr std::int64_t defaultSettleSeconds = 2;

    explicit OpenFileCache(std::size_t capacity = defaultCapacity, std::int64_t settleSeconds = defaultSettleSeconds)
        : capacity_(capacity), settleSeconds_(settleSeconds) {}

    // As platform::openForServing, from the cache where the path still
    // holds the kept version.
    platform::OpenResult open(const std::string& fullPath);

    // Requests served from a kept file so far (for tests).
    std::size_t hits() const;

    struct Entry;

private:
    std::shared_ptr<const Entry> find(const std::string& fullPath);
    void forget(const std::string& fullPath);
    void keep(const std::string& fullPath, std::shared_ptr<const Entry> entry);

    bool settled(const platform::FileInfo& info) const;

    const std::size_t capacity_;
    const std::int64_t settleSeconds_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
    std::atomic<std::size_t> hits_ = 0;
};

// Same file, size, write and change times: the bytes are those kept.
bool sameVersion(const platform::FileInfo& a, const platform::FileInfo& b);

}  // namespace endpoints
