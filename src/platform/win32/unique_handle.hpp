#pragma once
// Owners of Windows handles, one template over the close function and the
// value that means "none": whatever path a function leaves by, what it
// opened is closed once.
#include <windows.h>

#include <cstdint>

namespace platform::win32 {

// Closer is a type with a static close(T) that returns whether it worked.
// Invalid is the "none" value as an integer, since INVALID_HANDLE_VALUE is
// a cast and cannot be a template argument itself.
template <typename T, typename Closer, std::intptr_t Invalid>
class UniqueAny {
public:
    static T invalid() noexcept { return reinterpret_cast<T>(Invalid); }

    UniqueAny() noexcept = default;
    explicit UniqueAny(T value) noexcept : value_(value) {}
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    ~UniqueAny() { reset(); }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != invalid(); }

    // Gives the value up without closing it.
    T release() noexcept {
        const T value = value_;
        value_ = invalid();
        return value;
    }

    // Closes what is held (a failure goes unreported) and takes value.
    void reset(T value = invalid()) noexcept {
        if (value_ != invalid()) Closer::close(value_);
        value_ = value;
    }

    // Closes now and says whether the close succeeded, GetLastError telling
    // why not: a write may only fail there.
    bool closeNow() noexcept {
        const T value = release();
        return value == invalid() || Closer::close(value);
    }

private:
    T value_ = invalid();
};

struct HandleCloser {
    static bool close(HANDLE handle) noexcept { return CloseHandle(handle) != 0; }
};
struct FindCloser {
    static bool close(HANDLE search) noexcept { return FindClose(search) != 0; }
};
struct RegKeyCloser {
    static bool close(HKEY key) noexcept { return RegCloseKey(key) == ERROR_SUCCESS; }
};
struct LocalAllocCloser {
    static bool close(void* memory) noexcept { return LocalFree(memory) == nullptr; }
};

// CreateFileW and its kin fail with INVALID_HANDLE_VALUE...
using UniqueFileHandle = UniqueAny<HANDLE, HandleCloser, -1>;
// ...most other handle makers with nullptr.
using UniqueHandle = UniqueAny<HANDLE, HandleCloser, 0>;
using UniqueFindHandle = UniqueAny<HANDLE, FindCloser, -1>;
using UniqueRegKey = UniqueAny<HKEY, RegKeyCloser, 0>;
// Memory the system allocated for us with LocalAlloc, as any pointer type.
template <typename T>
using UniqueLocalAlloc = UniqueAny<T, LocalAllocCloser, 0>;

}  // namespace platform::win32
