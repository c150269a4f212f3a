// Internal failure: the one path by which a broken invariant or an exhausted
// platform resource ends a call.
//
// `internal_failure` writes a short report to standard error on the thread where
// the failure happened (thread, source position, message, and how to ask for a
// backtrace) and throws `InternalFailure`. Worker pools carry the exception to
// the waiting thread; the Python binding turns it into its BaseException-derived
// exception. Nothing else catches it.
//
// A size that the caller asked for and that cannot be had is no internal failure
// but a `SizeFailure`, which the binding raises as an ordinary exception.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <source_location>
#include <stdexcept>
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

// A size that a caller's setting asks for and that cannot be represented or
// allocated: an ordinary failure of the call, not an internal one. The message
// names the setting and the size; `kind` says whether memory ran out or a value
// does not fit its type.
class SizeFailure : public std::exception {
public:
    enum class Kind { Memory, Overflow };
    SizeFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

// Runs `allocate` and returns its result; running out of memory there (or a
// length beyond what a container can hold) becomes a SizeFailure of kind Memory
// with the text `describe()` gives.
template <class Allocate, class Describe>
auto allocating(Allocate&& allocate, Describe&& describe) -> decltype(allocate()) {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        throw SizeFailure(SizeFailure::Kind::Memory, describe());
    } catch (const std::length_error&) {
        throw SizeFailure(SizeFailure::Kind::Memory, describe());
    }
}

// The size of `count` values of `size` bytes each, as "{total} bytes" in
// decimal, for the texts of SizeFailures; exact for any count, none wraps.
std::string bytes_text(std::size_t count, std::size_t size);

// Name of the environment setting that asks internal-failure reports for a backtrace.
inline constexpr const char* BACKTRACE_SETTING = "KESRA_BACKTRACE";

// Whether a setting's text (nullptr: unset) asks for a backtrace: any text but
// the empty one and "0".
bool backtrace_setting_is_on(const char* text);

// How a report learns whether to carry a backtrace: `choice` is asked on the
// failing thread, which may be any thread, attached to an interpreter or not,
// so it must read no environment there unless that read cannot race a writer
// of it. Until one is installed, reports carry none. The report itself reads no
// environment.
void set_backtrace_choice(bool (*choice)());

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
