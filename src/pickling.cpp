// Placeholder until the engine record is wired in: the pickling members exist
// with their signatures and refuse to run.
#include "pickling.hpp"

namespace kesra {
namespace {

PyObject* not_yet(const char* member) {
    PyErr_Format(PyExc_NotImplementedError, "KesraNNSEngine.%s() is not available in this build", member);
    return nullptr;
}

}  // namespace

PyObject* engine_getstate(PyObject*, PyObject*) { return not_yet("__getstate__"); }

PyObject* engine_setstate(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("__setstate__"); }

PyObject* engine_getnewargs(PyObject*, PyObject*) { return not_yet("__getnewargs__"); }

}  // namespace kesra
