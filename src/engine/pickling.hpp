// The engine's part in the pickling protocol: the three methods that the class's
// method table points at. Each is an entry point from the interpreter and runs
// its body inside `binding::guarded`.
#pragma once

#include "binding/python.hpp"

namespace kesra {

// __getstate__($self): the engine record as a new bytes object (shared access).
PyObject* engine_getstate(PyObject* self, PyObject* unused);

// __setstate__($self, state): replaces all six fields from an engine record
// (exclusive access); returns None.
PyObject* engine_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// __getnewargs__($self): the six constructor arguments of a placeholder engine
// over zero points (shared access).
PyObject* engine_getnewargs(PyObject* self, PyObject* unused);

}  // namespace kesra
