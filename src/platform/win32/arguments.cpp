#include <windows.h>
#include <shellapi.h>

#include "platform/platform.hpp"
#include "text/utf8.hpp"

namespace platform {

// argv of a Windows program is in the ANSI code page; the UTF-16 command line
// keeps every character of a path.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto* units = reinterpret_cast<const char16_t*>(wide[i]);
        args.push_back(text::utf16ToUtf8(units));
    }
    LocalFree(wide);
    return args;
}

}  // namespace platform
