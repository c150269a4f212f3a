// The module `_kesra`: multi-phase initialisation with no per-module state. The
// execution step adds the engine class and the two functions, each also listed
// in `__all__`.
#include "binding/environment.hpp"
#include "binding/failure.hpp"
#include "binding/python.hpp"
#include "engine/type.hpp"
#include "functions.hpp"

namespace kesra {
namespace {

using binding::Ref;

// Appends `name` to the module's `__all__` (made when missing), then sets the
// attribute; takes a new reference to `value`.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
    Ref owned = Ref::steal(value);
    if (!owned) return false;
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    Ref created;
    if (all == nullptr) {
        if (PyErr_Occurred()) return false;
        created = Ref::steal(PyList_New(0));
        if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return false;
        all = created.get();
    }
    if (!PyList_Check(all)) return binding::set_not_instance_error(all, "list");
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

PyObject* bound_function(PyMethodDef* definition, PyObject* module) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    return PyCFunction_NewEx(definition, module, module_name.get());
}

int execute_module(PyObject* module) {
    return binding::guarded<int>(-1, [&]() -> int {
        if (!PyModule_Check(module)) {
            binding::set_not_instance_error(module, "module");
            return -1;
        }
        // Reports of internal failures learn from here on whether to carry a backtrace.
        binding::install_backtrace_choice();
        // The internal-failure class and its run-time module exist from import on,
        // so that a process that imports kesra can unpickle a failure another
        // process sent it (multiprocessing) before it has one of its own.
        (void)binding::internal_failure_class();
        PyObject* type = engine_type();
        if (type == nullptr) return -1;
        if (!add_exported(module, "KesraNNSEngine", Ref::borrow(type).release())) return -1;
        if (!add_exported(module, "indices_by_field", bound_function(&INDICES_BY_FIELD_DEF, module))) return -1;
        if (!add_exported(module, "available_methods", bound_function(&AVAILABLE_METHODS_DEF, module))) return -1;
        return 0;
    });
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_kesra",      // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: the functions are added by the execution step
    MODULE_SLOTS,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace kesra

extern "C" PyMODINIT_FUNC PyInit__kesra() { return PyModuleDef_Init(&kesra::MODULE_DEF); }
