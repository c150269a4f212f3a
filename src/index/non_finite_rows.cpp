#include "index/non_finite_rows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kesra::index {
namespace {

inline std::uint32_t bits_at(const std::byte* at) {
    std::uint32_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return bits;
}

// The three coordinates of row r as 32-bit patterns.
inline std::array<std::uint32_t, 3> row_bits(const PointTable& table, std::size_t r) {
    const std::byte* base = table.data + static_cast<std::ptrdiff_t>(r) * table.row_stride;
    return {bits_at(base), bits_at(base + table.col_stride), bits_at(base + 2 * table.col_stride)};
}

inline bool any_non_finite(const std::array<std::uint32_t, 3>& row) {
    return is_non_finite_bits(row[0]) | is_non_finite_bits(row[1]) | is_non_finite_bits(row[2]);
}

}  // namespace

// Each row's three patterns are read once, so the row named and whether it holds
// a NaN come from the same values, however the memory changes meanwhile.
std::optional<NonFiniteRow> detail::first_in_block(const PointTable& table, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
        const std::array<std::uint32_t, 3> row = row_bits(table, r);
        if (any_non_finite(row))
            return NonFiniteRow{r, is_nan_bits(row[0]) || is_nan_bits(row[1]) || is_nan_bits(row[2])};
    }
    return std::nullopt;
}

namespace {

// Rows tested together before a branch.
constexpr std::size_t BLOCK_ROWS = 512;

// The scan: each block of BLOCK_ROWS rows is tested as a whole by
// `block_has_non_finite(begin, end)`, and only a flagged block is searched row by
// row for its first non-finite row. The caller's memory can change between the
// two passes (another thread writing the array, memory shared with other code):
// a block whose row search finds nothing is passed over, so only a row seen
// non-finite is ever named.
template <class BlockTest>
std::optional<NonFiniteRow> first_non_finite_in_blocks(const PointTable& table, BlockTest&& block_has_non_finite) {
    for (std::size_t begin = 0; begin < table.rows; begin += BLOCK_ROWS) {
        const std::size_t end = std::min(table.rows, begin + BLOCK_ROWS);
        if (!block_has_non_finite(begin, end)) continue;
        if (auto row = detail::first_in_block(table, begin, end)) return row;
    }
    return std::nullopt;
}

// Rows packed as 3 consecutive floats each: the block is one run of 3 × rows
// patterns, which the compiler turns into vector compares.
std::optional<NonFiniteRow> first_non_finite_packed(const PointTable& table) {
    return first_non_finite_in_blocks(table, [&](std::size_t begin, std::size_t end) {
        const std::byte* values = table.data + begin * 3 * sizeof(float);
        std::uint32_t found = 0;
        for (std::size_t i = 0, n = 3 * (end - begin); i < n; ++i)
            found |= static_cast<std::uint32_t>(is_non_finite_bits(bits_at(values + i * sizeof(float))));
        return found != 0;
    });
}

std::optional<NonFiniteRow> first_non_finite_strided(const PointTable& table) {
    return first_non_finite_in_blocks(table, [&](std::size_t begin, std::size_t end) {
        bool found = false;
        for (std::size_t r = begin; r < end; ++r) found |= any_non_finite(row_bits(table, r));
        return found;
    });
}

}  // namespace

std::optional<NonFiniteRow> first_non_finite_row(const PointTable& table) {
    const bool packed = table.col_stride == static_cast<std::ptrdiff_t>(sizeof(float)) &&
                        table.row_stride == static_cast<std::ptrdiff_t>(3 * sizeof(float));
    return packed ? first_non_finite_packed(table) : first_non_finite_strided(table);
}

}  // namespace kesra::index
