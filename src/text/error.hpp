#pragma once
// Errors travel as values beside results; nothing is thrown across modules.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace text {

// An error is a message text; an empty Error means success. Dropping one
// unread is a compile warning: handle it, or say at the call why not.
class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }

private:
    std::string message_;
    bool failed_ = false;
};

// The error an exception stands for, at the edge where it is caught: "what
// failed: " and the exception's own text.
inline Error errorFromException(std::string_view whatFailed, const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return Error(std::string(whatFailed) + ": " + e.what());
    } catch (...) {
        return Error(std::string(whatFailed) + ": unknown exception");
    }
}

// A value together with the error that may have kept it from being made.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error;
};

}  // namespace text
