/*
 * Renders the system's local wall-clock time as text, zero-padding each field so that the third
 * month comes out as 03.
 */
#include <windows.h>

#include <cstdio>

#include "platform/platform.hpp"

namespace platform {

std::string localDateTime() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u/%02u/%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond);
    return buffer;
}

}  // namespace platform
