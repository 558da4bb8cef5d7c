#include <windows.h>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

namespace {

// Reads the "Content Type" string of an extension's key; empty when it has none.
std::wstring contentTypeOf(const wchar_t* extension) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, extension, L"Content Type", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CLASSES_ROOT, extension, L"Content Type", RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> registeredMediaTypes() {
    std::vector<std::pair<std::string, std::string>> types;
    wchar_t name[256];  // the longest key name the registry allows, and its NUL
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name / sizeof name[0];
        const LONG status = RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS, or a registry we cannot walk further
        if (length < 2 || name[0] != L'.') continue;
        const std::wstring type = contentTypeOf(name);
        if (type.empty()) continue;
        std::string extension = win32::narrow(std::wstring_view(name, length));
        for (char& c : extension) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        types.emplace_back(std::move(extension), win32::narrow(type));
    }
    return types;
}

}  // namespace platform
