/*
 * Moves data across the NumPy boundary in both directions without copying. A result table gives up
 * its malloc'd buffer to a capsule, which becomes the base of a new array wrapping that buffer, so
 * the buffer is freed when the capsule is destroyed. Input arrays pass through ArrayView in two
 * steps: accept checks the type, dimension count and dtype and keeps a reference, then settle
 * checks again and records the data address, shape and strides.
 */
#include "binding/arrays.hpp"

#include <cstdlib>
#include <string>

#include "binding/failure.hpp"
#include "binding/numpy.hpp"

namespace kesra::binding {
namespace {

// The same name is used to create the capsule and to read its pointer back when it is destroyed.
constexpr const char* HOLDER_NAME = "kesra.result_buffer";

// Runs when the holder capsule is destroyed and releases the buffer with free, so every buffer
// handed over must come from malloc.
void free_holder_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, HOLDER_NAME)); }

// The lengths of `ndim` axes as "[4, 2]".
template <class Length>
std::string lengths_text(int ndim, const Length* lengths) {
    std::string text = "[";
    for (int axis = 0; axis < ndim; ++axis) {
        if (axis > 0) text += ", ";
        text += std::to_string(lengths[axis]);
    }
    return text + "]";
}

// "a result array of shape [4, 2]", naming the array whose making failed.
std::string result_array_text(int ndim, const npy_intp* dims) {
    return "a result array of shape " + lengths_text(ndim, dims);
}

// Makes an array of `typenum` over `buffer` (malloc'd, non-null), which it owns
// from here on whatever happens. The interpreter's MemoryError on the way is the
// call's MemoryError naming the array.
PyObject* hand_over_buffer(void* buffer, int typenum, int ndim, const npy_intp* dims, const npy_intp* strides) {
    ensure_numpy_table();
    // From here the capsule owns the buffer. If the capsule cannot be made, the buffer is freed by
    // hand before the failure is thrown; after that, dropping the holder's reference frees it.
    Ref holder = Ref::steal(PyCapsule_New(buffer, HOLDER_NAME, free_holder_buffer));
    if (!holder) {
        std::free(buffer);
        fail_with_python_error("the holder object of " + result_array_text(ndim, dims));
    }
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (descr == nullptr) fail_with_python_error("the dtype of " + result_array_text(ndim, dims));
    // NewFromDescr takes the descriptor's reference, also when it fails.
    Ref array = Ref::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, strides, buffer, NPY_ARRAY_WRITEABLE, nullptr));
    // The array only wraps the buffer; it is the base object set below that keeps the buffer alive
    // and later frees it.
    if (!array) fail_with_python_error(result_array_text(ndim, dims));
    // SetBaseObject takes the holder's reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0)
        fail_with_python_error("the base object of " + result_array_text(ndim, dims));
    return array.release();
}

template <class T>
PyObject* hand_over(platform::Table<T>&& table, int typenum, int ndim) {
    // The row stride is cols * sizeof(T) and the column stride is sizeof(T): a 4 × 2 float table
    // gives shape [4, 2] and strides [8, 4].
    const npy_intp dims[2] = {static_cast<npy_intp>(table.rows()), static_cast<npy_intp>(table.cols())};
    const npy_intp strides[2] = {static_cast<npy_intp>(table.cols() * sizeof(T)), static_cast<npy_intp>(sizeof(T))};
    // One dimension uses only dims[0], the row count, and the element stride, which fits a single
    // column; a table with 0 rows passes at any width.
    const npy_intp* used_strides = ndim == 2 ? strides : strides + 1;
    ensure(ndim == 2 || table.cols() == 1 || table.rows() == 0, "a one-dimensional result must have one column");
    // release() gives up the table's buffer, so hand_over_buffer owns it from here whatever
    // happens.
    return hand_over_buffer(table.release(), typenum, ndim, dims, used_strides);
}

}  // namespace

std::string ArrayView::shape_text() const { return lengths_text(ndim_, shape_); }

bool ArrayView::check(PyObject* object, int ndim, Dtype dtype) {
    ensure_numpy_table();
    // PyArray_Check accepts subclasses too, and the dtype is compared by equivalence, not
    // identity.
    if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == ndim) {
        PyArray_Descr* wanted = PyArray_DescrFromType(dtype == FLOAT32 ? NPY_FLOAT32 : NPY_INT64);
        if (wanted == nullptr) return false;
        const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object)), wanted);
        // DescrFromType returned a new reference, which is dropped after the comparison.
        Py_DECREF(wanted);
        if (equivalent) return true;
    }
    // A wrong type, dimension count or dtype all give the same not-an-instance message naming
    // ndarray; if building that message fails, its own error is left set.
    Ref expected_name = Ref::steal(PyType_GetQualName(&PyArray_Type));
    if (!expected_name) return false;
    const char* expected = PyUnicode_AsUTF8(expected_name.get());
    if (expected == nullptr) return false;
    return set_not_instance_error(object, expected);
}

bool ArrayView::accept(PyObject* object, int ndim, Dtype dtype, ArrayView& out) {
    if (!check(object, ndim, dtype)) return false;
    // Only the reference and what to check again are kept here; settle takes the memory view
    // later.
    out.array_ = Ref::borrow(object);
    out.ndim_ = ndim;
    out.dtype_ = dtype;
    return true;
}

bool ArrayView::settle() {
    // A parameter that was never passed has no array, and its empty view settles as it is.
    if (!array_) return true;
    // The caller's code since accepting may have changed the array's dtype or
    // dimensions (ndarray.__setstate__ does), not only its memory.
    if (!check(array_.get(), ndim_, dtype_)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(array_.get());
    data_ = static_cast<const std::byte*>(PyArray_DATA(array));
    // Copies the current shape and strides for each of the ndim_ axes, at most two.
    for (int axis = 0; axis < ndim_; ++axis) {
        shape_[axis] = PyArray_DIMS(array)[axis];
        strides_[axis] = PyArray_STRIDES(array)[axis];
    }
    return true;
}

PyObject* hand_over_2d(platform::Table<std::int32_t>&& table) { return hand_over(std::move(table), NPY_INT32, 2); }
PyObject* hand_over_2d(platform::Table<float>&& table) { return hand_over(std::move(table), NPY_FLOAT32, 2); }
PyObject* hand_over_1d(platform::Table<float>&& table) { return hand_over(std::move(table), NPY_FLOAT32, 1); }
PyObject* hand_over_1d(platform::Table<std::uint64_t>&& table) { return hand_over(std::move(table), NPY_UINT64, 1); }

// Zero rows of three floats: shape (0, 3).
PyObject* empty_point_table() { return hand_over_2d(platform::Table<float>::zeroed(0, 3)); }

}  // namespace kesra::binding
