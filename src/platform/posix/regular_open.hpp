#pragma once
// Opening that cannot block on a FIFO or device: the one way every file the
// helper reads or writes is opened.
#include <sys/stat.h>

#include <string>

#include "platform/platform.hpp"

namespace platform::posix {

struct RegularOpen {
    int fd = -1;
    int err = 0;              // errno of the failed call when fd < 0
    bool notRegular = false;  // opened, but neither a regular file nor a directory
    struct stat st {};
};

// Opens with O_NONBLOCK added, so a FIFO or device at the path cannot hold
// the thread, then keeps the descriptor only for a regular file or a
// directory. The flag stays: Linux ignores it for both, and clearing it
// would cost two calls on every request. O_CLOEXEC is always added.
RegularOpen openRegular(const std::string& path, int flags, mode_t mode = 0);

// "open path: not a regular file", or the system's reason for err.
Error openError(const std::string& path, const RegularOpen& opened);

}  // namespace platform::posix
