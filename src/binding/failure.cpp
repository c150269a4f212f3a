#include "binding/failure.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kesra::binding {
namespace {

constexpr const char* NATIVE_FAILURE_TEXT = "internal failure in kesra's native code";
constexpr const char* RUNTIME_MODULE = "kesra_runtime";

[[noreturn]] void escaped_boundary() {
    std::fputs("kesra: a failure escaped the boundary between the interpreter and the native module\n", stderr);
    std::abort();
}

// Makes the run-time module of the binding layer, holding its exception class
// as "InternalFailure". Returns the module, or nullptr with a Python error set.
PyObject* make_runtime_module() {
    Ref module = Ref::steal(PyModule_New(RUNTIME_MODULE));
    if (!module) return nullptr;
    Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(
        "kesra_runtime.InternalFailure",
        "A broken invariant or an exhausted platform resource inside kesra's native module.\n\n"
        "Derived from BaseException so that handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr));
    if (!cls) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "InternalFailure", cls.get()) < 0) return nullptr;
    return module.release();
}

std::string describe_current_python_error() {
    if (!PyErr_Occurred()) return {};
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
    std::string text;
    if (type != nullptr) {
        Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
        if (name) {
            if (const char* utf8 = PyUnicode_AsUTF8(name.get())) text = utf8;
        }
    }
    if (value != nullptr) {
        Ref str = Ref::steal(PyObject_Str(value));
        const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
        if (utf8 != nullptr && *utf8 != '\0') text += std::string(text.empty() ? "" : ": ") + utf8;
    }
    PyErr_Clear();
    return text;
}

}  // namespace

bool set_not_instance_error(PyObject* object, const char* expected) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return false;
    }
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    return false;
}

// The Python class of each error kind.
PyObject* exception_class(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::NotImplemented: return PyExc_NotImplementedError;
    }
    internal_failure("an error kind without a Python class");
}

void raise(const Error& error) {
    PyObject* kind = exception_class(error.kind);
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()),
                                                  "replace"));
    if (message) PyErr_SetObject(kind, message.get());
}

PyObject* internal_failure_class() {
    // Made without any lock held across the interpreter calls: every thread that
    // finds none makes one, the first to finish publishes it, the others drop theirs.
    // The published module lives for the process and holds the class.
    static std::atomic<PyObject*> published{nullptr};
    PyObject* module = published.load(std::memory_order_acquire);
    if (module == nullptr) {
        PyObject* made = make_runtime_module();
        if (made == nullptr) escaped_boundary();
        PyObject* expected = nullptr;
        if (published.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            module = made;
            // Found by name from now on: pickle looks the class up through its module.
            if (PyDict_SetItemString(PyImport_GetModuleDict(), RUNTIME_MODULE, module) < 0) escaped_boundary();
        } else {
            Py_DECREF(made);
            module = expected;
        }
    }
    // The module's dict keeps the class alive, so a borrowed reference is enough.
    PyObject* cls = PyDict_GetItemString(PyModule_GetDict(module), "InternalFailure");
    if (cls == nullptr) escaped_boundary();
    return cls;
}

void raise_internal_failure(const char* message) {
    if (message == nullptr || *message == '\0') message = NATIVE_FAILURE_TEXT;
    // A Python error pending from the failed step would otherwise be chained or lost
    // confusingly; the internal failure replaces it.
    PyErr_Clear();
    PyObject* cls = internal_failure_class();
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)),
                                               "replace"));
    if (!text) escaped_boundary();
    PyErr_SetObject(cls, text.get());
}

void fail_with_python_error(const std::string& what, const std::string& message, std::source_location where) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw SizeFailure(SizeFailure::Kind::Memory, "memory for " + what + " cannot be allocated");
    }
    const std::string headline = message.empty() ? what + " could not be made" : message;
    const std::string detail = describe_current_python_error();
    internal_failure(detail.empty() ? headline : headline + ": " + detail, where);
}

namespace detail {

void raise_without_exception_state() noexcept {
    PyErr_SetString(PyExc_MemoryError, "memory for this thread's C++ exception state cannot be allocated");
}

void raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure.what());
    } catch (const SizeFailure& failure) {
        PyErr_Clear();
        PyErr_SetString(failure.kind() == SizeFailure::Kind::Memory ? PyExc_MemoryError : PyExc_OverflowError,
                        failure.what());
    } catch (const std::bad_alloc&) {
        // Each allocation that a caller's size decides has a SizeFailure of its
        // own; this is any other.
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "memory for kesra's native code cannot be allocated");
    } catch (const std::exception& error) {
        // A failure that did not come through `internal_failure` gets its report here.
        try {
            internal_failure(error.what());
        } catch (const InternalFailure& failure) {
            raise_internal_failure(failure.what());
        } catch (...) {
            escaped_boundary();
        }
    } catch (...) {
        try {
            internal_failure(NATIVE_FAILURE_TEXT);
        } catch (const InternalFailure& failure) {
            raise_internal_failure(failure.what());
        } catch (...) {
            escaped_boundary();
        }
    }
}

}  // namespace detail
}  // namespace kesra::binding
