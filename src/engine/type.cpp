// The type object of KesraNNSEngine: its slots and members, assembled from the
// member files. The class gives "kesra" as its module, so that a pickle refers
// to it as kesra.KesraNNSEngine.
#include "engine/type.hpp"

#include <atomic>

#include "engine/docs.hpp"
#include "engine/engine.hpp"
#include "engine/members.hpp"
#include "engine/pickling.hpp"

namespace kesra {
namespace {

template <class F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyGetSetDef ENGINE_GETSET[] = {
    {"method", engine_get_method, nullptr, "Search method this engine was built with", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef ENGINE_METHODS[] = {
    {"grid_stats", as_cfunction(engine_grid_stats), METH_NOARGS, docs::GRID_STATS_DOC},
    {"find_neighbours", as_cfunction(engine_find_neighbours), METH_FASTCALL | METH_KEYWORDS, docs::FIND_DOC},
    {"count_neighbours", as_cfunction(engine_count_neighbours), METH_FASTCALL | METH_KEYWORDS, docs::COUNT_DOC},
    {"__setstate__", as_cfunction(engine_setstate), METH_FASTCALL | METH_KEYWORDS, docs::SETSTATE_DOC},
    {"__getstate__", as_cfunction(engine_getstate), METH_NOARGS, docs::GETSTATE_DOC},
    {"__getnewargs__", as_cfunction(engine_getnewargs), METH_NOARGS, docs::GETNEWARGS_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ENGINE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(docs::CLASS_DOC)},            // text signature, then the class description
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},      // __new__: argument work and the build
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},  // drops the engine, then the type reference
    {Py_tp_getset, ENGINE_GETSET},                         // the read-only `method`
    {Py_tp_methods, ENGINE_METHODS},                       // queries, statistics, pickling
    {Py_mp_length, reinterpret_cast<void*>(engine_length)},    // len() and truth value
    {0, nullptr},
};

// Default flags only: not a base type, no garbage-collector support, no instance
// dict, no weak references; the type object stays mutable.
PyType_Spec ENGINE_SPEC = {
    "kesra.KesraNNSEngine",
    static_cast<int>(sizeof(EngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    ENGINE_SLOTS,
};

}  // namespace

PyObject* engine_type() {
    // Made without a lock held across the interpreter: threads that find none
    // each make one, the first finished is published, the others are dropped.
    static std::atomic<PyObject*> published{nullptr};
    if (PyObject* type = published.load(std::memory_order_acquire)) return type;
    PyObject* made = PyType_FromSpec(&ENGINE_SPEC);
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (!published.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

}  // namespace kesra
