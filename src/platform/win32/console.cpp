#include "platform/win32/console.hpp"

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

const StderrTarget& stderrTarget() {
    static const StderrTarget target = [] {
        StderrTarget t;
        // The process's own standard error: used for good, never closed.
        const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return t;
        t.handle = handle;
        const DWORD type = GetFileType(handle);
        DWORD mode = 0;
        t.console = (type == FILE_TYPE_CHAR || type == FILE_TYPE_UNKNOWN) && GetConsoleMode(handle, &mode);
        return t;
    }();
    return target;
}

std::mutex stderrLock;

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

void win32::decideStderrKind() { stderrTarget(); }

void writeStderr(std::string_view bytes) {
    const StderrTarget& target = stderrTarget();
    const std::lock_guard<std::mutex> lock(stderrLock);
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
