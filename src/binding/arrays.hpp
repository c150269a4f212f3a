// NumPy arrays at the boundary: input arrays are read in place through their
// strides (never converted or copied); result tables are handed to NumPy without
// copying, their malloc'd buffer owned by a holder object that is the array's base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "binding/python.hpp"
#include "index/index.hpp"
#include "platform/table.hpp"

namespace kesra::binding {

// A reference to an accepted input array and a read-only view of its memory,
// held for the call and released when the view is dropped. Accepting checks the
// array's type and keeps the reference; the view of its memory (address, shape,
// strides) is taken by `settle`, after the call's last conversion has run the
// caller's code, which may have replaced the array's memory meanwhile.
class ArrayView {
public:
    ArrayView() = default;

    int ndim() const { return ndim_; }
    std::size_t length(int axis) const { return static_cast<std::size_t>(shape_[axis]); }
    std::ptrdiff_t stride(int axis) const { return strides_[axis]; }
    const std::byte* data() const { return data_; }

    // The shape as "[5, 2]".
    std::string shape_text() const;

    // The rows of a two-dimensional table with 3 columns, in logical order. The
    // memory is the caller's, which other threads may write meanwhile, so the
    // index core refuses what it reads there that is not finite.
    index::PointTable point_table() const { return {data_, length(0), stride(0), stride(1), true}; }

    // Entry i of a one-dimensional int64 array, in logical order.
    std::int64_t int64_at(std::size_t i) const {
        std::int64_t value;
        std::memcpy(&value, data_ + static_cast<std::ptrdiff_t>(i) * strides_[0], sizeof value);
        return value;
    }

    // Accepts `object` when it is a NumPy array (or subclass) of exactly `ndim`
    // dimensions whose dtype NumPy finds equivalent to float32 / int64; otherwise
    // the TypeError "'{type}' object is not an instance of 'ndarray'".
    static bool accept_float32_table(PyObject* object, ArrayView& out) { return accept(object, 2, FLOAT32, out); }
    static bool accept_int64_vector(PyObject* object, ArrayView& out) { return accept(object, 1, INT64, out); }

    // Checks the accepted array again, as accepting did, and takes the view of
    // its memory as it is now; no caller code may run from here until the view
    // is dropped. An empty view settles as it is.
    bool settle();

private:
    enum Dtype { FLOAT32, INT64 };
    static bool accept(PyObject* object, int ndim, Dtype dtype, ArrayView& out);
    // Whether `object` is an array as `accept` wants it; false with the TypeError set otherwise.
    static bool check(PyObject* object, int ndim, Dtype dtype);

    Ref array_;
    Dtype dtype_ = FLOAT32;
    const std::byte* data_ = nullptr;
    int ndim_ = 0;
    std::ptrdiff_t shape_[2] = {0, 0};
    std::ptrdiff_t strides_[2] = {0, 0};
};

// Result arrays. Each takes over the table's buffer: on success the array owns it
// through its holder, on failure it is freed. A failure to make the array or the
// holder is thrown: the interpreter's MemoryError as the SizeFailure naming the
// array, any other error as an internal failure. Returns a new reference.
PyObject* hand_over_2d(platform::Table<std::int32_t>&& table);
PyObject* hand_over_2d(platform::Table<float>&& table);
// A rows × 1 table as a one-dimensional array of `rows` entries.
PyObject* hand_over_1d(platform::Table<float>&& table);
PyObject* hand_over_1d(platform::Table<std::uint64_t>&& table);

// A new, empty float32 array of shape (0, 3).
PyObject* empty_point_table();

}  // namespace kesra::binding
