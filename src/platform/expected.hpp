// Expected<T>: the one result type of the code base, a value or the Error that
// took its place. Expected<void> is the result of a check that gives nothing
// back. An Error is a failure the caller must see: its kind names the Python
// exception class the binding raises for it (one table, binding/failure.cpp),
// its message is the exception's text. Internal failures and size failures are
// not Errors: they travel as C++ exceptions (platform/failure.hpp).
//
// Success is asked with `ok()` only: there is no conversion to bool and no
// has_value(), so that no test can read a success as a failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kesra {

enum class ErrorKind { Value, NotImplemented };

struct Error {
    ErrorKind kind;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// A ValueError text.
inline Error value_error(std::string message) { return {ErrorKind::Value, std::move(message)}; }

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const { return ok_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_{};
    bool ok_ = true;
};

}  // namespace kesra

// Evaluates an Expected expression and, when it holds an Error, returns that
// Error from the enclosing function (whose result is an Expected of any type).
#define KESRA_TRY(expression)                                               \
    do {                                                                    \
        auto kesra_checked_ = (expression);                                 \
        if (!kesra_checked_.ok()) return std::move(kesra_checked_).error(); \
    } while (0)
