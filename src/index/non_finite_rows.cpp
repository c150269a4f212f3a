#include "index/non_finite_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kesra::index {
namespace {

// A 32-bit pattern is not finite exactly when its exponent is all ones: with the
// sign cleared, at or above the pattern of +∞. It is a NaN when it lies above.
inline bool is_non_finite_bits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) >= 0x7F800000u; }
inline bool is_nan_bits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

inline std::uint32_t bits_at(const std::byte* at) {
    std::uint32_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return bits;
}

template <bool (*test)(std::uint32_t)>
inline bool row_has(const PointTable& table, std::size_t r) {
    const std::byte* base = table.data + static_cast<std::ptrdiff_t>(r) * table.row_stride;
    return test(bits_at(base)) | test(bits_at(base + table.col_stride)) | test(bits_at(base + 2 * table.col_stride));
}

inline bool row_is_non_finite(const PointTable& table, std::size_t r) {
    return row_has<is_non_finite_bits>(table, r);
}

// The first non-finite row of rows [begin, end), which holds one.
NonFiniteRow first_in_block(const PointTable& table, std::size_t begin, std::size_t end) {
    std::size_t r = begin;
    while (r + 1 < end && !row_is_non_finite(table, r)) ++r;
    return {r, row_has<is_nan_bits>(table, r)};
}

// Rows tested together before a branch; a block that holds a non-finite value
// is searched again row by row for the first one.
constexpr std::size_t BLOCK_ROWS = 512;

// Rows packed as 3 consecutive floats each: the block is one run of 3 × rows
// patterns, which the compiler turns into vector compares.
std::optional<NonFiniteRow> first_non_finite_packed(const PointTable& table) {
    for (std::size_t begin = 0; begin < table.rows; begin += BLOCK_ROWS) {
        const std::size_t end = std::min(table.rows, begin + BLOCK_ROWS);
        const std::byte* values = table.data + begin * 3 * sizeof(float);
        std::uint32_t found = 0;
        for (std::size_t i = 0, n = 3 * (end - begin); i < n; ++i)
            found |= static_cast<std::uint32_t>(is_non_finite_bits(bits_at(values + i * sizeof(float))));
        if (found != 0) return first_in_block(table, begin, end);
    }
    return std::nullopt;
}

std::optional<NonFiniteRow> first_non_finite_strided(const PointTable& table) {
    for (std::size_t begin = 0; begin < table.rows; begin += BLOCK_ROWS) {
        const std::size_t end = std::min(table.rows, begin + BLOCK_ROWS);
        bool found = false;
        for (std::size_t r = begin; r < end; ++r) found |= row_is_non_finite(table, r);
        if (found) return first_in_block(table, begin, end);
    }
    return std::nullopt;
}

}  // namespace

std::optional<NonFiniteRow> first_non_finite_row(const PointTable& table) {
    const bool packed = table.col_stride == static_cast<std::ptrdiff_t>(sizeof(float)) &&
                        table.row_stride == static_cast<std::ptrdiff_t>(3 * sizeof(float));
    return packed ? first_non_finite_packed(table) : first_non_finite_strided(table);
}

}  // namespace kesra::index
