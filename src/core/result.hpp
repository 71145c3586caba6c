#pragma once

// Errors are values: every operation that can fail returns a Result. An Error carries
// the message a user or the log sees, wrapped with context on its way up
// ("failed to fetch client info: " + cause), plus a kind for the few callers that
// must tell one failure from another.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrune {

enum class ErrorKind {
    generic,
    rollback,  // an executable swap failed and putting the old file back failed too
    timedOut,  // a wait with a limit reached it (a lock still held by another process)
    noSpace,   // a write found the disk (or the user's quota) full
    enough,    // not a failure: a reader of a stream has all it wants (an HTTP body sink)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::generic, std::string detail = {})
        : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    // A second reason some kinds carry (the roll-back's own failure).
    const std::string& detail() const { return detail_; }

    // "context: message", keeping the kind and detail of the cause.
    Error wrap(std::string_view context) const {
        Error wrapped = *this;
        wrapped.message_ = std::string(context) + ": " + message_;
        return wrapped;
    }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::generic;
    std::string detail_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    bool failed_ = false;
    Error error_;
};

using Status = Result<void>;

}  // namespace kestrune
