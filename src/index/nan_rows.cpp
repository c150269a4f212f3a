#include "index/nan_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kesra::index {
namespace {

// A 32-bit pattern is a NaN exactly when its exponent is all ones and its
// fraction is not zero: with the sign cleared, above the pattern of +∞.
inline bool is_nan_bits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

inline std::uint32_t bits_at(const std::byte* at) {
    std::uint32_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return bits;
}

inline bool row_has_nan(const PointTable& table, std::size_t r) {
    const std::byte* base = table.data + static_cast<std::ptrdiff_t>(r) * table.row_stride;
    return is_nan_bits(bits_at(base)) | is_nan_bits(bits_at(base + table.col_stride)) |
           is_nan_bits(bits_at(base + 2 * table.col_stride));
}

// Rows tested together before a branch; a block that holds a NaN is searched
// again row by row for the first one.
constexpr std::size_t BLOCK_ROWS = 512;

// Rows packed as 3 consecutive floats each: the block is one run of 3 × rows
// patterns, which the compiler turns into vector compares.
std::optional<std::size_t> first_nan_row_packed(const PointTable& table) {
    for (std::size_t begin = 0; begin < table.rows; begin += BLOCK_ROWS) {
        const std::size_t end = std::min(table.rows, begin + BLOCK_ROWS);
        const std::byte* values = table.data + begin * 3 * sizeof(float);
        std::uint32_t found = 0;
        for (std::size_t i = 0, n = 3 * (end - begin); i < n; ++i)
            found |= static_cast<std::uint32_t>(is_nan_bits(bits_at(values + i * sizeof(float))));
        if (found == 0) continue;
        for (std::size_t r = begin; r < end; ++r)
            if (row_has_nan(table, r)) return r;
    }
    return std::nullopt;
}

std::optional<std::size_t> first_nan_row_strided(const PointTable& table) {
    for (std::size_t begin = 0; begin < table.rows; begin += BLOCK_ROWS) {
        const std::size_t end = std::min(table.rows, begin + BLOCK_ROWS);
        bool found = false;
        for (std::size_t r = begin; r < end; ++r) found |= row_has_nan(table, r);
        if (!found) continue;
        for (std::size_t r = begin; r < end; ++r)
            if (row_has_nan(table, r)) return r;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> first_nan_row(const PointTable& table) {
    const bool packed = table.col_stride == static_cast<std::ptrdiff_t>(sizeof(float)) &&
                        table.row_stride == static_cast<std::ptrdiff_t>(3 * sizeof(float));
    return packed ? first_nan_row_packed(table) : first_nan_row_strided(table);
}

}  // namespace kesra::index
