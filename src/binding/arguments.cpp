/*
 * Fits the arguments of a Python call to a Signature's parameter rows and writes each argument
 * object into the out slot of its parameter, raising Python's own TypeError texts when the
 * arguments do not fit. Both entry points (a vector call, or a tuple with a dict) place positional
 * arguments first, then keywords, which fail on a slot already taken, and last check that every
 * required slot is filled. convert_arguments then converts every filled slot and settles them in a
 * second pass. add_parameter_note names the parameter on a failed conversion.
 */
#include "binding/arguments.hpp"

#include <string>

namespace kesra::binding {
namespace {

// Always returns false, so place_positional can return its result directly; with 1 of 3 parameters
// required and 4 given, the text reads "takes from 1 to 3 positional arguments but 4 were given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::size_t total = signature.parameters.size();
    const char* was = given == 1 ? "was" : "were";
    if (signature.required == total) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", signature.name, total,
                     given, was);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     signature.name, signature.required, total, given, was);
    }
    return false;
}

// Places one keyword argument; false with a TypeError when it names no
// parameter or one already filled.
bool place_keyword(const Signature& signature, PyObject* keyword, PyObject* value, PyObject** out) {
    // A linear search by name; a keyword that is not a str matches no parameter and is reported
    // through its str() form.
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i].name) == 0) {
            // A slot already filled, by position or by an earlier keyword, is a duplicate: passing
            // the first parameter both positionally and as a keyword fails here.
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", signature.name, keyword);
                return false;
            }
            // The value is stored as a plain pointer; no new reference is taken.
            out[i] = value;
            return true;
        }
    }
    if (PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.name, keyword);
    } else {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature.name, keyword);
    }
    return false;
}

// Fails with the "missing" TypeError when a required parameter is unfilled.
bool check_required(const Signature& signature, PyObject* const* out) {
    std::size_t missing = 0;
    // Only the first `required` slots are checked; later slots may stay null, and their
    // destinations keep their defaults.
    for (std::size_t i = 0; i < signature.required; ++i) missing += out[i] == nullptr;
    if (missing == 0) return true;
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string list;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (out[i] != nullptr) continue;
        // With three missing this builds 'a', then ", " and 'b', then ", and " and 'c'; with two,
        // only " and " separates them.
        if (listed > 0) {
            if (missing > 2) list += ",";
            list += listed + 1 == missing ? " and " : " ";
        }
        list += "'";
        list += signature.parameters[i].name;
        list += "'";
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", signature.name, missing,
                 missing == 1 ? "argument" : "arguments", list.c_str());
    return false;
}

bool place_positional(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    // out must start all null (Arguments zero-fills it); slots past nargs stay null for keywords
    // and defaults.
    if (static_cast<std::size_t>(nargs) > signature.parameters.size()) return too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) {
    // Strips the offset flag that a vector call may set in nargs, leaving only the count.
    nargs = PyVectorcall_NARGS(nargs);
    if (!place_positional(signature, args, nargs, out)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            // Keyword values follow the positional ones in args, in the order of kwnames.
            if (!place_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
        }
    }
    return check_required(signature, out);
}

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    // args must be a tuple: its items are read as an array and its size is taken without a type
    // check.
    if (!place_positional(signature, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), out)) return false;
    if (kwargs != nullptr) {
        // A dict lists its keywords in the order they were given.
        Py_ssize_t position = 0;
        PyObject *keyword, *value;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (!place_keyword(signature, keyword, value, out)) return false;
        }
    }
    return check_required(signature, out);
}

bool convert_arguments(const Signature& signature, PyObject* const* given) {
    // First pass: convert every passed argument. These conversions may run the caller's code, so
    // no settle step may come before the last of them.
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (given[i] == nullptr) continue;
        const Parameter& row = signature.parameters[i];
        if (!convert_argument(row.name, [&] { return row.convert(given[i], row.destination); })) return false;
    }
    // Second pass, in the same parameter order: settle, now that no conversion can run caller
    // code; unpassed parameters are not settled.
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        const Parameter& row = signature.parameters[i];
        if (given[i] == nullptr || row.settle == nullptr) continue;
        if (!convert_argument(row.name, [&] { return row.settle(row.destination); })) return false;
    }
    return true;
}

void add_parameter_note(const char* parameter) {
    // Does nothing when no exception is pending.
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising makes value an exception instance that add_note can be called on; the traceback
    // is then attached to that instance as well.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    if (value != nullptr) {
        std::string note = std::string("while processing '") + parameter + "'";
        // If add_note is missing or fails, its own error is cleared, so the original exception is
        // restored as it was.
        Ref result = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!result) PyErr_Clear();
    }
    // Hands the three references back as the pending exception.
    PyErr_Restore(type, value, traceback);
}

}  // namespace kesra::binding
