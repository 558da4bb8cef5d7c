#pragma once
// Hooks for the platform conformance tests: what a test cannot see through
// platform.hpp without knowing which system it runs on. Not for program code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "text/error.hpp"

namespace platform::testing {

// The identity of the file behind a path (inode, or file index), to tell a
// file emptied in place from one that was replaced.
text::Result<std::uint64_t> fileIdentity(const std::string& path);

// Descriptors (handles) the process holds open, to catch a path that leaks
// one; 0 where the system does not say.
std::size_t openHandleCount();

// False where permission bits do not bind this process (root on POSIX).
bool permissionBitsBind();

// True where an open file's share mode limits what other opens may do.
bool shareModesApply();

// A file held open the way another process might hold it, until destroyed.
class HeldFile {
public:
    virtual ~HeldFile() = default;
};

struct Sharing {
    bool read = true;
    bool write = true;
    bool remove = true;  // delete and rename
};

text::Result<std::unique_ptr<HeldFile>> holdOpen(const std::string& path, Sharing sharing);

}  // namespace platform::testing
