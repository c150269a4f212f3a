#include <atomic>
#include <cstdio>
#include <string>

#include "binding/failure.hpp"
#include "binding/numpy.hpp"

static_assert(NPY_ABI_VERSION == 0x02000000, "the module is built against the NumPy 2 headers");
static_assert(NPY_FEATURE_VERSION == 0xc, "the module targets the NumPy 1.15 C API");

// The table that NumPy's macros index, and the feature version some of its
// accessors consult. Written only through atomic references: once, before the
// table is published, by each loader that finishes (all write the same values).
void** PyArray_API = nullptr;
int PyArray_RUNTIME_VERSION = 0;

namespace kesra::binding {
namespace {

constexpr unsigned int COMPILED_ABI_VERSION = 0x2000000;
constexpr unsigned int COMPILED_FEATURE_VERSION = 0xc;
// Places of the check entries in the table (stable across NumPy versions).
constexpr int GET_ABI_VERSION = 0;
constexpr int GET_ENDIANNESS = 210;
constexpr int GET_FEATURE_VERSION = 211;

// The name of NumPy's core module for the running NumPy: "numpy._core" from
// NumPy 2 on, "numpy.core" before.
const char* core_multiarray_name() {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    Ref version = Ref::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return nullptr;
    Ref lib = Ref::steal(PyImport_ImportModule("numpy.lib"));
    if (!lib) return nullptr;
    Ref numpy_version = Ref::steal(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    if (!numpy_version) return nullptr;
    Ref parsed = Ref::steal(PyObject_CallOneArg(numpy_version.get(), version.get()));
    if (!parsed) return nullptr;
    Ref major = Ref::steal(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major) return nullptr;
    long value = PyLong_AsLong(major.get());
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

// The table from the capsule, after the three checks; nullptr with a Python
// error set on any failure.
void** load_checked_table(int& feature_version) {
    const char* module_name = core_multiarray_name();
    if (module_name == nullptr) return nullptr;
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) return nullptr;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return nullptr;
    }
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return nullptr;
    }
    // The capsule belongs to NumPy's extension module, which is never unloaded,
    // so the table outlives the capsule reference dropped here.
    auto abi = reinterpret_cast<unsigned int (*)()>(table[GET_ABI_VERSION])();
    if (abi > COMPILED_ABI_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x2000000 but this version of numpy is 0x%x",
                     abi);
        return nullptr;
    }
    auto feature = reinterpret_cast<unsigned int (*)()>(table[GET_FEATURE_VERSION])();
    if (feature < COMPILED_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0xc (NumPy 1.15) but the running NumPy has "
                     "C-API version 0x%x",
                     feature);
        return nullptr;
    }
    if (reinterpret_cast<int (*)()>(table[GET_ENDIANNESS])() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "module compiled as little endian, but detected different endianness at runtime");
        return nullptr;
    }
    feature_version = static_cast<int>(feature);
    return table;
}

}  // namespace

void ensure_numpy_table() {
    std::atomic_ref<void**> table(PyArray_API);
    if (table.load(std::memory_order_acquire) != nullptr) return;
    // No lock is held across the imports: concurrent first users each load the
    // table (NumPy hands all of them the same one) and the first to finish publishes it.
    int feature_version = 0;
    void** loaded = load_checked_table(feature_version);
    if (loaded == nullptr) fail_with_python_error("NumPy's array API table", "Failed to access NumPy array API capsule");
    std::atomic_ref<int>(PyArray_RUNTIME_VERSION).store(feature_version, std::memory_order_relaxed);
    void** expected = nullptr;
    table.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel);
}

}  // namespace kesra::binding
