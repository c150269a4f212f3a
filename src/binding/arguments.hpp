// Argument matching and per-argument conversion, shared by every callable of the
// module that takes parameters.
//
// A call runs: match (TypeError texts below), take engine access where the member
// has one, then convert each argument in parameter order through `convert_argument`,
// which adds the note "while processing '{parameter}'" to a failed conversion,
// and last settle each destination that has a settle step (an input array takes
// its memory's address, shape and strides then). Conversions run the caller's
// code (__index__, __float__), which may replace an array's memory in place, so
// nothing of an array's memory is taken before the last of them has run.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>

#include "binding/python.hpp"

namespace kesra::binding {

// One parameter of a callable: its name, the converter its argument goes
// through and the destination the converted value is written to. A destination
// whose argument is not passed keeps the value it had (its default).
struct Parameter {
    const char* name;
    bool (*convert)(PyObject* object, void* destination);
    void* destination;
    // Run on a converted destination once every argument is converted; false
    // with an exception set when it refuses. Null for values complete at conversion.
    bool (*settle)(void* destination) = nullptr;
};

// The row for parameter `name` whose argument `Convert(object, destination)`
// converts (false with an exception set when it refuses the object). A
// destination with a `settle()` member is settled after every conversion.
template <auto Convert, class T>
Parameter parameter(const char* name, T& destination) {
    Parameter row{name, [](PyObject* object, void* out) -> bool { return Convert(object, *static_cast<T*>(out)); },
                  &destination};
    if constexpr (requires(T& settled) { { settled.settle() } -> std::same_as<bool>; })
        row.settle = [](void* out) -> bool { return static_cast<T*>(out)->settle(); };
    return row;
}

// A callable's parameters as argument matching sees them: all positional-or-keyword,
// the first `required` of them required. The rows give both the names that
// matching knows and the order in which the arguments are converted.
struct Signature {
    const char* name;  // as in messages, e.g. "KesraNNSEngine.__new__()"
    std::span<const Parameter> parameters;
    std::size_t required;
};

// Matches a vector call (positional arguments, then the values of `kwnames`).
// Returns false with a TypeError set when the arguments do not fit.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);

// Matches a tuple of positional arguments and an optional dict of keywords.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// Converts each passed argument (`given`, as matched) into its parameter's
// destination, in parameter order, then settles the destinations that have a
// settle step, in the same order; the first failure stops with its exception
// set and the parameter note added.
bool convert_arguments(const Signature& signature, PyObject* const* given);

// A call's parameter rows (which must outlive it) and, once matched, its
// arguments: `match` first, then whatever the member does before converting
// (taking engine access), then `convert`.
template <std::size_t N>
class Arguments {
public:
    Arguments(const char* name, std::size_t required, const Parameter (&rows)[N]) : signature_{name, rows, required} {}

    // As `match_arguments` (false with a TypeError set), for a vector call or a
    // tuple and dict; `convert` as `convert_arguments`.
    bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return match_arguments(signature_, args, nargs, kwnames, given_);
    }
    bool match(PyObject* args, PyObject* kwargs) { return match_arguments(signature_, args, kwargs, given_); }
    bool convert() const { return convert_arguments(signature_, given_); }

private:
    Signature signature_;
    PyObject* given_[N] = {};
};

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
