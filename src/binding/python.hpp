// The interpreter's C API as the binding layer uses it, with an owned-reference
// type. Every translation unit of the module includes Python through here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kesra::binding {

// An owned (strong) reference; empty means "no object". Move-only.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref moved(std::move(other));
        std::swap(object_, moved.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Sets TypeError "'{type}' object is not an instance of '{expected}'", with
// {type} the qualified name of `object`'s type, or "'None' is not an instance of
// '{expected}'" for None. Returns false so that converters can `return` it.
bool set_not_instance_error(PyObject* object, const char* expected);

}  // namespace kesra::binding
