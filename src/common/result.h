// Errors as values. A failing operation returns its result together with an
// error that carries a message; nothing is thrown across modules.
#pragma once

#include <string>
#include <utility>

namespace quorvane {

// An error is either nothing (success) or a message. Wrapping keeps the
// cause's text at the end, as in "decryption failed: <cause>".
class error {
public:
    error() = default;

    static error failure(std::string message) { return error(std::move(message)); }

    // "context: cause"
    static error wrap(std::string_view context, const error& cause) {
        std::string text(context);
        text += ": ";
        text += cause.message();
        return error(std::move(text));
    }

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }

private:
    explicit error(std::string message) : message_(std::move(message)), failed_(true) {}

    std::string message_;
    bool failed_ = false;
};

// A value together with an error; the value is meaningful only without error.
template <class T>
struct result {
    T value{};
    error err;

    result() = default;
    result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, like a return value
    result(error e) : err(std::move(e)) {}  // NOLINT

    bool ok() const { return !err; }
};

}  // namespace quorvane
