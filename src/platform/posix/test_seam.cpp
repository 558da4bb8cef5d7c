/*
 * Gives the platform tests their POSIX answers: a file's inode number, a count of open
 * descriptors, and whether permission bits or share modes have any effect. holdOpen keeps a file
 * open for as long as the returned object lives.
 */
#include "platform/test_seam.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform::testing {

text::Result<std::uint64_t> fileIdentity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {0, posix::fileError("stat", path, errno)};
    return {static_cast<std::uint64_t>(st.st_ino), {}};
}

std::size_t openHandleCount() {
    // The stream's own descriptor is counted too, so compare two counts rather than reading one as
    // exact.
    const posix::UniqueDir dir(::opendir("/proc/self/fd"));
    if (!dir) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    return count;
}

bool permissionBitsBind() { return ::geteuid() != 0; }

bool shareModesApply() { return false; }

namespace {

class PosixHeldFile final : public HeldFile {
public:
    explicit PosixHeldFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    posix::UniqueFd fd_;
};

}  // namespace

// The sharing argument is ignored, in keeping with shareModesApply returning false.
text::Result<std::unique_ptr<HeldFile>> holdOpen(const std::string& path, Sharing) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {nullptr, posix::fileError("open", path, errno)};
    return {std::make_unique<PosixHeldFile>(std::move(fd)), {}};
}

}  // namespace platform::testing
