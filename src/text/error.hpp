#pragma once
// Errors travel as values beside results; nothing is thrown across modules.
#include <string>
#include <utility>

namespace text {

// An error is a message text; an empty Error means success.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }

private:
    std::string message_;
    bool failed_ = false;
};

// A value together with the error that may have kept it from being made.
template <class T>
struct Result {
    T value{};
    Error error;
};

}  // namespace text
