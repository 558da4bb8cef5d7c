#include "endpoints/open_file_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "http/byte_sink.hpp"
#include "http/response_framer.hpp"

namespace endpoints {

// The open file, its status at the open, and its first bytes: as many as
// the framer holds for a small reply, so a small file is answered from
// memory.
struct OpenFileCache::Entry {
    std::unique_ptr<platform::ReadableFile> file;
    platform::FileInfo info;
    std::string head;
};

namespace {

// One request's view of a kept entry. Reads by offset, so requests on
// several threads may share the one descriptor.
class KeptFile final : public platform::ReadableFile {
public:
    explicit KeptFile(std::shared_ptr<const OpenFileCache::Entry> entry) : entry_(std::move(entry)) {}

    platform::Result<platform::FileInfo> info() override { return {entry_->info, {}}; }

    platform::Result<std::size_t> readAt(std::int64_t offset, char* data, std::size_t size) override {
        const std::string& head = entry_->head;
        const auto headSize = static_cast<std::int64_t>(head.size());
        const bool wholeFileKept = headSize == entry_->info.size;
        if (offset >= 0 && (offset + static_cast<std::int64_t>(size) <= headSize || (wholeFileKept && offset <= headSize))) {
            const std::size_t n = std::min(size, static_cast<std::size_t>(headSize - offset));
            std::memcpy(data, head.data() + offset, n);
            return {n, {}};
        }
        return entry_->file->readAt(offset, data, size);
    }

    platform::Result<std::vector<Entry>> listDirectory() override { return entry_->file->listDirectory(); }
    std::uintptr_t nativeHandle() const override { return entry_->file->nativeHandle(); }
    const std::string& path() const override { return entry_->file->path(); }

private:
    std::shared_ptr<const OpenFileCache::Entry> entry_;
};

}  // namespace

// Written or changed long enough ago that a later write must move a time.
bool OpenFileCache::settled(const platform::FileInfo& info) const {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max(info.modSeconds, info.changeSeconds) + settleSeconds_ <= now;
}

bool sameVersion(const platform::FileInfo& a, const platform::FileInfo& b) {
    return a.hasVersion && b.hasVersion && a.isDirectory == b.isDirectory && a.size == b.size &&
           a.device == b.device && a.fileNumber == b.fileNumber && a.modSeconds == b.modSeconds &&
           a.modNanos == b.modNanos && a.changeSeconds == b.changeSeconds && a.changeNanos == b.changeNanos;
}

platform::OpenResult OpenFileCache::open(const std::string& fullPath) {
    if (auto kept = find(fullPath)) {
        const platform::StatResult now = platform::statPath(fullPath);
        if (!now.error.error && sameVersion(now.info, kept->info)) {
            hits_.fetch_add(1, std::memory_order_relaxed);
            return {std::make_unique<KeptFile>(std::move(kept)), {}};
        }
        forget(fullPath);
    }

    platform::OpenResult opened = platform::openForServing(fullPath);
    if (!opened.file) return opened;
    const platform::Result<platform::FileInfo> info = opened.file->info();
    if (info.error || info.value.isDirectory || !info.value.hasVersion || !settled(info.value)) return opened;

    auto entry = std::make_shared<Entry>();
    entry->info = info.value;
    entry->head.resize(static_cast<std::size_t>(std::min<std::int64_t>(info.value.size, http::responseHoldSize)));
    const auto got = http::readFully(*opened.file, 0, entry->head.data(), entry->head.size());
    if (got.error || got.value != entry->head.size()) return opened;  // it changed as it was read: serve, don't keep
    entry->file = std::move(opened.file);
    std::shared_ptr<const Entry> shared = std::move(entry);
    keep(fullPath, shared);
    return {std::make_unique<KeptFile>(std::move(shared)), {}};
}

std::size_t OpenFileCache::hits() const { return hits_.load(std::memory_order_relaxed); }

std::shared_ptr<const OpenFileCache::Entry> OpenFileCache::find(const std::string& fullPath) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(fullPath);
    return it == entries_.end() ? nullptr : it->second;
}

void OpenFileCache::forget(const std::string& fullPath) {
    std::lock_guard lock(mutex_);
    entries_.erase(fullPath);
}

void OpenFileCache::keep(const std::string& fullPath, std::shared_ptr<const Entry> entry) {
    std::lock_guard lock(mutex_);
    // Any one entry makes room: a UI has far fewer files than the cache
    // holds, so this is rare, and a request in flight keeps its own entry.
    if (entries_.size() >= capacity_ && !entries_.contains(fullPath)) entries_.erase(entries_.begin());
    entries_.insert_or_assign(fullPath, std::move(entry));
}

}  // namespace endpoints
