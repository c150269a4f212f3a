// Argument matching and per-argument conversion, shared by every callable of the
// module that takes parameters.
//
// A call runs: match (TypeError texts below), take engine access where the member
// has one, then convert each argument in parameter order through `convert_argument`,
// which adds the note "while processing '{parameter}'" to a failed conversion.
#pragma once

#include <cstddef>
#include <span>

#include "binding/python.hpp"

namespace kesra::binding {

// A callable's parameters as argument matching sees them: all positional-or-keyword,
// the first `required` of them required.
struct Signature {
    const char* name;  // as in messages, e.g. "KesraNNSEngine.__new__()"
    std::span<const char* const> parameters;
    std::size_t required;
};

// Matched arguments: one borrowed reference per parameter, nullptr when the
// parameter was not passed. Valid for the duration of the call.
template <std::size_t N>
struct Matched {
    PyObject* values[N] = {};
    PyObject* operator[](std::size_t i) const { return values[i]; }
};

// Matches a vector call (positional arguments, then the values of `kwnames`).
// Returns false with a TypeError set when the arguments do not fit.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);

// Matches a tuple of positional arguments and an optional dict of keywords.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// Adds the note "while processing '{parameter}'" to the pending exception (if
// adding fails, the exception stays as it was).
void add_parameter_note(const char* parameter);

// Runs `convert()` (returning false with an exception set on failure) and adds
// the parameter note when it fails.
template <class Convert>
bool convert_argument(const char* parameter, Convert&& convert) {
    if (convert()) return true;
    add_parameter_note(parameter);
    return false;
}

}  // namespace kesra::binding
