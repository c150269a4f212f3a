// How failures leave the module.
//
// A failure the caller must see as a ValueError (or another user-facing class)
// travels as an `Error` value in an Expected (platform/expected.hpp), also out
// of a worker pool, and becomes a Python exception only on the attached calling
// thread (`raise`).
//
// An internal failure (kesra::InternalFailure, thrown by `internal_failure`,
// which has already written its report to standard error) ends the call with the
// binding layer's own exception class, derived directly from BaseException so
// that `except Exception` does not catch it. `guarded` is the one catch-all
// boundary that every entry point from the interpreter runs its body in: no C++
// exception crosses into the interpreter.
#pragma once

#include <exception>
#include <new>
#include <source_location>
#include <string>

#include "binding/python.hpp"
#include "platform/exception_state.hpp"
#include "platform/expected.hpp"
#include "platform/failure.hpp"

namespace kesra::binding {

// Sets the Python exception of the class for `error.kind`, carrying its message.
void raise(const Error& error);

// The internal-failure exception class (a borrowed reference, made on first use
// and kept for the process). Its run-time module is registered in sys.modules
// under its name, so that pickle finds the class by name. Aborts the process
// when it cannot be made.
PyObject* internal_failure_class();

// Sets the internal-failure exception carrying `message` (a fixed text naming the
// native code when the message is empty). Writes no report: the thrower did.
void raise_internal_failure(const char* message);

// Ends the call after an interpreter call that was to make `what` (a Python
// object, named as "a result array of shape [4, 2]") has failed. When the
// interpreter reports MemoryError, the call ends with the MemoryError "memory for
// {what} cannot be allocated" (thrown as a SizeFailure): memory is no broken
// invariant. Any other error is an internal failure: its report, naming `where`,
// the caller's position, goes to standard error and InternalFailure is thrown,
// carrying `message` ("{what} could not be made" when empty), then ": " and the
// Python error. The Python error is cleared on both paths.
[[noreturn]] void fail_with_python_error(const std::string& what, const std::string& message = {},
                                         std::source_location where = std::source_location::current());

namespace detail {
void raise_from_current_exception() noexcept;
void raise_without_exception_state() noexcept;
}  // namespace detail

// Runs `body` and returns its value; any C++ exception becomes the matching
// Python exception and `error_value` is returned. The thread's C++ exception
// state is set up first (platform/exception_state.hpp): when the memory for it
// cannot be had, `body` does not run, since a throw could end the process, and
// the call is the MemoryError that says so.
template <class R, class Body>
R guarded(R error_value, Body&& body) noexcept {
    if (!platform::prepare_exception_state()) [[unlikely]] {
        detail::raise_without_exception_state();
        return error_value;
    }
    try {
        return body();
    } catch (...) {
        detail::raise_from_current_exception();
    }
    return error_value;
}

}  // namespace kesra::binding
