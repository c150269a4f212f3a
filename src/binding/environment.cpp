#include "binding/environment.hpp"

#include <atomic>
#include <cstdlib>

#include "binding/failure.hpp"
#include "binding/python.hpp"
#include "platform/failure.hpp"

namespace kesra::binding {
namespace {

// The backtrace setting as the last refresh read it.
std::atomic<bool> backtrace_on{false};

#ifdef Py_GIL_DISABLED

// The value of `name` in os.environ, as bytes: a new reference, or an empty one
// when unset. False with a Python error set when the lookup fails. os.environ
// keeps its variables in a dict of encoded names and values: read there directly
// when it does (a lookup that misses then raises nothing), or else through
// os.environ's mapping interface.
bool look_up(const char* name, Ref& value) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    Ref environ = Ref::steal(PyObject_GetAttrString(os.get(), "environ"));
    if (!environ) return false;
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(environ.get(), "_data", &found) < 0) return false;
    Ref data = Ref::steal(found);
    if (data && PyDict_CheckExact(data.get())) {
        Ref key = Ref::steal(PyBytes_FromString(name));
        if (!key || PyDict_GetItemRef(data.get(), key.get(), &found) < 0) return false;
        value = Ref::steal(found);
        return true;
    }
    if (PyMapping_GetOptionalItemString(environ.get(), name, &found) < 0) return false;
    value = Ref::steal(found);
    if (!value || !PyUnicode_Check(value.get())) return true;
    value = Ref::steal(PyUnicode_EncodeFSDefault(value.get()));
    return static_cast<bool>(value);
}

// As `read_setting`; false with a Python error set when the lookup fails.
bool read_into(const char* name, std::optional<std::string>& text) {
    Ref value;
    if (!look_up(name, value)) return false;
    // A value that is no bytes is none that os.environ could have set.
    if (value && PyBytes_Check(value.get()))
        text.emplace(PyBytes_AS_STRING(value.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.get())));
    return true;
}

#else

bool read_into(const char* name, std::optional<std::string>& text) {
    if (const char* value = std::getenv(name)) text.emplace(value);
    return true;
}

#endif

bool attached_to_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

bool is_on(const std::optional<std::string>& text) {
    return text && backtrace_setting_is_on(text->c_str());
}

// Asked while a report is written: it must not fail, nor disturb the Python
// error that the failing step may have pending. A setting that cannot be read
// asks for no backtrace.
bool backtrace_choice() noexcept {
    if (!attached_to_interpreter()) return backtrace_on.load(std::memory_order_relaxed);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool on = false;
    try {
        std::optional<std::string> text;
        if (read_into(BACKTRACE_SETTING, text)) on = is_on(text);
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return on;
}

}  // namespace

std::optional<std::string> read_setting(const char* name) {
    std::optional<std::string> text;
    if (!read_into(name, text)) fail_with_python_error(std::string("the environment setting ") + name);
    return text;
}

void refresh_backtrace_setting() { backtrace_on.store(is_on(read_setting(BACKTRACE_SETTING)), std::memory_order_relaxed); }

void install_backtrace_choice() {
    refresh_backtrace_setting();
    set_backtrace_choice(backtrace_choice);
}

}  // namespace kesra::binding
