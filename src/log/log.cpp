#include "log/log.hpp"

namespace logging {

std::string formatServerLine(std::string_view localDateTime, std::string_view message) {
    std::string line;
    line.reserve(localDateTime.size() + message.size() + 2);
    line += localDateTime;
    line += ' ';
    // Its messages can carry a request's path or an exception's text: one
    // line, whatever they hold.
    appendEscaped(line, message);
    line += '\n';
    return line;
}

void serverLine(std::string_view message) {
    platform::writeStderr(formatServerLine(platform::localDateTime(), message));
}

}  // namespace logging
