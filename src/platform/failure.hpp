// Internal failure: the one path by which a broken invariant or an exhausted
// platform resource ends a call.
//
// `internal_failure` writes a short report to standard error on the thread where
// the failure happened (thread, source position, message, and how to ask for a
// backtrace) and throws `InternalFailure`. Worker pools carry the exception to
// the waiting thread; the Python binding turns it into its BaseException-derived
// exception. Nothing else catches it.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace kesra {

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Name of the environment setting that asks internal-failure reports for a backtrace.
inline constexpr const char* BACKTRACE_SETTING = "KESRA_BACKTRACE";

[[noreturn]] void internal_failure(std::string_view message,
                                   std::source_location where = std::source_location::current());

// Checks an invariant that only inconsistent input (a record not written by this
// system) can break. Cheap enough for per-cell and per-node use.
inline void ensure(bool holds, const char* message,
                   std::source_location where = std::source_location::current()) {
    if (!holds) [[unlikely]]
        internal_failure(message, where);
}

// Sizes that must never wrap around: a result that does not fit a machine word
// is an internal failure naming `what`.
std::size_t checked_mul(std::size_t a, std::size_t b, const char* what,
                        std::source_location where = std::source_location::current());
std::size_t checked_add(std::size_t a, std::size_t b, const char* what,
                        std::source_location where = std::source_location::current());

}  // namespace kesra
