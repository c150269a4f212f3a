// Finding the first row of a point table that holds a NaN or an infinite
// coordinate. Search and query points are refused with it before any work is
// done, so it has to cost a small share of a build or a query batch: a
// contiguous table is tested as one run of 32-bit patterns in blocks, without a
// branch per value; any other layout row by row through its strides.
#pragma once

#include <cstddef>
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

namespace detail {

// The first non-finite row of rows [begin, end) of `table`, read row by row;
// empty when every coordinate there is finite.
std::optional<NonFiniteRow> first_in_block(const PointTable& table, std::size_t begin, std::size_t end);

}  // namespace detail

}  // namespace kesra::index
