// Finding the first row of a point table that holds a NaN or an infinite
// coordinate. Search and query points are refused with it before any work is
// done, so it has to cost a small share of a build or a query batch: a
// contiguous table is tested as one run of 32-bit patterns in blocks, without a
// branch per value; any other layout row by row through its strides.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "index/index.hpp"

namespace kesra::index {

// The first row of a table with a coordinate that is not finite, and whether
// that row holds a NaN (any sign, any payload) or only infinities.
struct NonFiniteRow {
    std::size_t row = 0;
    bool has_nan = false;

    friend bool operator==(const NonFiniteRow&, const NonFiniteRow&) = default;
};

// The smallest r such that row r of `table` has a NaN or an infinite
// coordinate; empty when every coordinate is finite.
std::optional<NonFiniteRow> first_non_finite_row(const PointTable& table);

// A caller's table is memory that other threads may write while a call reads
// it, so a scan before the work proves nothing about what the work reads later.
// Each read that the work keeps or searches is therefore checked where it is
// made; one that is not finite ends the work with this exception, naming the
// row as read. Callers turn it into the same refusal as the scan's.
class NonFiniteInput : public std::exception {
public:
    explicit NonFiniteInput(NonFiniteRow found) : found_(found) {}
    const NonFiniteRow& found() const { return found_; }
    const char* what() const noexcept override { return "a table row read is not finite"; }

private:
    NonFiniteRow found_;
};

// A 32-bit pattern is not finite exactly when its exponent is all ones: with the
// sign cleared, at or above the pattern of +∞. It is a NaN when it lies above.
inline bool is_non_finite_bits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) >= 0x7F800000u; }
inline bool is_nan_bits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

// Whether all three coordinates of `p` are finite, and whether any is a NaN,
// judged on their bits.
inline bool is_finite(const Point& p) {
    return !(is_non_finite_bits(std::bit_cast<std::uint32_t>(p.x)) | is_non_finite_bits(std::bit_cast<std::uint32_t>(p.y)) |
             is_non_finite_bits(std::bit_cast<std::uint32_t>(p.z)));
}
inline bool has_nan(const Point& p) {
    return is_nan_bits(std::bit_cast<std::uint32_t>(p.x)) | is_nan_bits(std::bit_cast<std::uint32_t>(p.y)) |
           is_nan_bits(std::bit_cast<std::uint32_t>(p.z));
}

// Throws NonFiniteInput for row `row`, read as `p`, unless `p` is finite.
inline void check_finite_read(const Point& p, std::size_t row) {
    if (!is_finite(p)) [[unlikely]]
        throw NonFiniteInput(NonFiniteRow{row, has_nan(p)});
}

namespace detail {

// The first non-finite row of rows [begin, end) of `table`, read row by row;
// empty when every coordinate there is finite.
std::optional<NonFiniteRow> first_in_block(const PointTable& table, std::size_t begin, std::size_t end);

}  // namespace detail

}  // namespace kesra::index
