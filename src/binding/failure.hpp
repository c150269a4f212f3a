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

// Writes the internal-failure report for `message` to standard error and throws
// InternalFailure; for failures found on the Python side of the binding (the
// current Python exception, if any, is appended to `message` and cleared). The
// report names `where`, the caller's position.
[[noreturn]] void fail_with_python_error(const std::string& message,
                                         std::source_location where = std::source_location::current());

namespace detail {
void raise_from_current_exception() noexcept;
}

// Runs `body` and returns its value; any C++ exception becomes the matching
// Python exception and `error_value` is returned.
template <class R, class Body>
R guarded(R error_value, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        detail::raise_from_current_exception();
    }
    return error_value;
}

}  // namespace kesra::binding
