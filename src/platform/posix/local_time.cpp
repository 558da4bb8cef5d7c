/*
 * Formats the current local time as text; tm_year counts from 1900 and tm_mon from zero, so 124
 * and 0 print as 2024/01.
 */
#include <cstdio>
#include <ctime>

#include "platform/platform.hpp"

namespace platform {

std::string localDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

}  // namespace platform
