// Table<T>: an owned, row-major, contiguous rows × cols buffer of a trivially
// copyable T. Its memory comes from std::malloc so that it can be handed over
// whole (`release`) to a holder that frees it with std::free, such as the base
// object of a NumPy array.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/failure.hpp"

namespace kesra::platform {

template <class T>
class Table {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Table() = default;

    // A table with every entry set to `value`, filled in one pass. A size whose
    // entry or byte count does not fit a machine word is an internal failure.
    static Table filled(std::size_t rows, std::size_t cols, T value) {
        Table table(rows, cols, /*zeroed=*/false);
        std::fill_n(table.data_, table.size(), value);
        return table;
    }

    // A table whose entries are left unset, for a caller that writes every entry
    // before the table is read or handed on.
    static Table unset(std::size_t rows, std::size_t cols) { return Table(rows, cols, /*zeroed=*/false); }

    // A table of zero bytes (calloc), for tables whose fill value is all-zero bits.
    static Table zeroed(std::size_t rows, std::size_t cols) { return Table(rows, cols, /*zeroed=*/true); }

    Table(Table&& other) noexcept { swap(other); }
    Table& operator=(Table&& other) noexcept {
        Table moved(std::move(other));
        swap(moved);
        return *this;
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { std::free(data_); }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return rows_ * cols_; }
    std::size_t size_bytes() const { return size() * sizeof(T); }
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::span<T> row(std::size_t r) { return {data_ + r * cols_, cols_}; }
    std::span<const T> row(std::size_t r) const { return {data_ + r * cols_, cols_}; }
    T& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
    const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }

    // Gives up ownership of the buffer, which the caller frees with std::free.
    // The table is left empty.
    T* release() {
        T* data = data_;
        data_ = nullptr;
        rows_ = cols_ = 0;
        return data;
    }

private:
    Table(std::size_t rows, std::size_t cols, bool zeroed) : rows_(rows), cols_(cols) {
        std::size_t entries = checked_mul(rows, cols, "result table entries");
        std::size_t bytes = checked_mul(entries, sizeof(T), "result table bytes");
        // Never a null buffer, so that an empty table can be handed over like any other.
        std::size_t alloc = bytes == 0 ? 1 : bytes;
        data_ = static_cast<T*>(zeroed ? std::calloc(alloc, 1) : std::malloc(alloc));
        if (data_ == nullptr) throw std::bad_alloc();
    }

    void swap(Table& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(rows_, other.rows_);
        std::swap(cols_, other.cols_);
    }

    T* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

}  // namespace kesra::platform
