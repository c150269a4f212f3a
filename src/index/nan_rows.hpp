// Finding the first row of a point table that holds a NaN coordinate. Search
// and query points are refused with it before any work is done, and decoded
// records through the same test, so it has to cost a small share of a build or
// a query batch: a contiguous table is tested as one run of 32-bit patterns in
// blocks, without a branch per value; any other layout row by row through its
// strides.
#pragma once

#include <cstddef>
#include <optional>

#include "index/index.hpp"

namespace kesra::index {

// The smallest r such that row r of `table` has a NaN coordinate (any sign,
// any payload); empty when there is none. Infinities are not NaN.
std::optional<std::size_t> first_nan_row(const PointTable& table);

}  // namespace kesra::index
