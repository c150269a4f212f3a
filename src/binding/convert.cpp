/*
 * Converts Python objects to C++ values; each converter returns false with a Python exception set
 * when it refuses its input. Integers go through __index__ and are range-checked against the
 * target width. Floats go through the float protocol and are rounded to float32. Text must be a
 * str, and a bool must be a real bool or a NumPy bool scalar.
 */
#include "binding/convert.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace kesra::binding {
namespace {

// Going through __index__ makes floats and other non-integers fail with TypeError; negative or
// too-large values fail with OverflowError.
bool to_u64(PyObject* object, std::uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both the error sentinel and a valid value, so only a pending exception means
    // failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// For values that fit in 64 bits but not in the target, giving them an OverflowError as well.
bool out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

// NumPy's bool scalar: a type named "bool_" (NumPy 1) or "bool" (NumPy 2) whose
// module is "numpy". Checked by name so that no NumPy table is needed for it.
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    Ref name = Ref::steal(PyType_GetName(type));
    // If looking up the name or the module fails, the error is cleared and the answer is no, so
    // to_bool falls through to its plain TypeError.
    if (!name) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
        PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0)
        return false;
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

float round_to_f32(double value) {
    // The double half way between FLT_MAX and the next (unrepresentable) step
    // 2^128: from there on, round-to-nearest-even gives an infinity.
    constexpr double overflow_threshold = 0x1.ffffffp127;
    // A NaN fails both comparisons below and converts as a NaN of the same sign.
    if (std::fabs(value) >= overflow_threshold)
        return std::signbit(value) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    // Between FLT_MAX and the threshold the value rounds down: FLT_MAX + 2^102 gives FLT_MAX,
    // while anything from FLT_MAX + 2^103 upward gives infinity.
    if (std::fabs(value) > static_cast<double>(FLT_MAX)) return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(value);
}

bool to_f32(PyObject* object, float& out) {
    // For objects that are not floats this calls their __float__, which runs the caller's code;
    // -1.0 is the error sentinel, so only a pending exception means failure.
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = round_to_f32(value);
    return true;
}

bool to_optional_f32(PyObject* object, std::optional<float>& out) {
    // None gives an empty optional and replaces whatever default the destination held.
    if (object == Py_None) {
        out.reset();
        return true;
    }
    float value;
    if (!to_f32(object, value)) return false;
    out = value;
    return true;
}

bool to_u32(PyObject* object, std::uint32_t& out) {
    std::uint64_t value;
    if (!to_u64(object, value)) return false;
    // 4294967296 (2^32) is refused with OverflowError; 4294967295 is accepted.
    if (value > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool to_size(PyObject* object, std::size_t& out) {
    std::uint64_t value;
    if (!to_u64(object, value)) return false;
    if (value > std::numeric_limits<std::size_t>::max()) return out_of_range();
    out = static_cast<std::size_t>(value);
    return true;
}

bool to_text(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) return set_not_instance_error(object, "str");
    Py_ssize_t size = 0;
    // The UTF-8 text is copied into out; a str that cannot be encoded, such as one with a lone
    // surrogate, fails here with its encoding error set.
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return false;
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

bool to_bool(PyObject* object, bool& out) {
    // Only the two bool singletons and NumPy bool scalars are accepted; 0, 1 and other truthy
    // objects are refused.
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    if (is_numpy_bool(object)) {
        // IsTrue can fail, returning -1 with an exception set.
        int truth = PyObject_IsTrue(object);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return set_not_instance_error(object, "bool");
}

}  // namespace kesra::binding
