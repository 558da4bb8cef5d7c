#include "platform/test_seam.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/system_error.hpp"

namespace platform::testing {

text::Result<std::uint64_t> fileIdentity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {0, posix::fileError("stat", path, errno)};
    return {static_cast<std::uint64_t>(st.st_ino), {}};
}

bool permissionBitsBind() { return ::geteuid() != 0; }

bool shareModesApply() { return false; }

namespace {

class PosixHeldFile final : public HeldFile {
public:
    explicit PosixHeldFile(int fd) : fd_(fd) {}
    ~PosixHeldFile() override { ::close(fd_); }
    PosixHeldFile(const PosixHeldFile&) = delete;
    PosixHeldFile& operator=(const PosixHeldFile&) = delete;

private:
    int fd_;
};

}  // namespace

text::Result<std::unique_ptr<HeldFile>> holdOpen(const std::string& path, Sharing) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {nullptr, posix::fileError("open", path, errno)};
    return {std::make_unique<PosixHeldFile>(fd), {}};
}

}  // namespace platform::testing
