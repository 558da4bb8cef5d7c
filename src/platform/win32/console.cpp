#include <windows.h>

#include <mutex>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

struct StderrTarget {
    HANDLE handle = nullptr;
    bool console = false;
};

std::mutex stderrLock;
StderrTarget stderrTarget;  // guarded by stderrLock

// The process's standard error as it is now: the handle is read on every
// write, since the C runtime moves it when fd 2 is redirected, but whether it
// is a console is asked again only when it changed. Never closed here.
const StderrTarget& currentStderr() {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
    if (handle != stderrTarget.handle) {
        stderrTarget.handle = handle;
        DWORD mode = 0;
        const DWORD type = handle ? GetFileType(handle) : FILE_TYPE_UNKNOWN;
        stderrTarget.console =
            handle && (type == FILE_TYPE_CHAR || type == FILE_TYPE_UNKNOWN) && GetConsoleMode(handle, &mode);
    }
    return stderrTarget;
}

void writeConsole(HANDLE handle, std::string_view bytes) {
    // A console shows characters, so it gets UTF-16, not the raw bytes.
    const std::wstring units = win32::widen(bytes);
    const wchar_t* data = units.data();
    std::size_t left = units.size();
    while (left > 0) {
        // Modest pieces suit old consoles; never split a surrogate pair.
        DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        if (chunk < left && data[chunk - 1] >= 0xD800 && data[chunk - 1] <= 0xDBFF) --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(handle, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
    }
}

}  // namespace

void writeStderr(std::string_view bytes) {
    const std::lock_guard<std::mutex> lock(stderrLock);
    const StderrTarget& target = currentStderr();
    if (target.handle == nullptr || bytes.empty()) return;
    if (target.console) {
        writeConsole(target.handle, bytes);
        return;
    }
    DWORD written = 0;
    const DWORD size = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    WriteFile(target.handle, bytes.data(), size, &written, nullptr);
}

}  // namespace platform
