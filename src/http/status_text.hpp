#pragma once
#include <string_view>

namespace http {

// The reason phrase of a status code ("Moved Permanently"); empty when unknown.
std::string_view statusText(int status);

}  // namespace http
