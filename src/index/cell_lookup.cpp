#include "index/cell_lookup.hpp"

#include <algorithm>
#include <utility>

namespace kesra::index {
namespace {

// The run of cells [first, end) of one column: masked when every z lies within
// 64 above the first one's and the z values ascend, else listed.
ColumnRun describe_column(std::span<const CellKey> cell_coords, std::uint32_t first, std::uint32_t end) {
    const std::int64_t low = cell_coords[first].z;
    std::uint64_t mask = 0;
    std::int64_t previous = low - 1;
    for (std::uint32_t j = first; j < end; ++j) {
        const std::int64_t z = cell_coords[j].z;
        if (z <= previous || z - low >= 64) return ColumnRun::listed(first, end - first);
        mask |= std::uint64_t{1} << (z - low);
        previous = z;
    }
    return ColumnRun::masked(mask, first, static_cast<std::int32_t>(low));
}

// Sizes `dense` to the x–y extent of the columns and takes zeroed memory for
// it, when that extent has at most DENSE_PLACES_PER_COLUMN places per column;
// false (and `dense` untouched) otherwise or when the memory cannot be had.
template <class Dense>
bool make_dense(Dense& dense, std::span<const CellKey> cell_coords, std::size_t columns) {
    const CellBounds bounds = bounds_of(cell_coords);
    const auto span_x = static_cast<std::uint64_t>(std::int64_t{bounds.high.x} - bounds.low.x + 1);
    const auto span_y = static_cast<std::uint64_t>(std::int64_t{bounds.high.y} - bounds.low.y + 1);
    const std::uint64_t limit = CellLookup::DENSE_PLACES_PER_COLUMN * columns;
    if (span_x > limit || span_y > limit || span_x * span_y > limit) return false;
    auto runs = platform::ZeroedArray<ColumnRun>::try_make(static_cast<std::size_t>(span_x * span_y));
    if (!runs) return false;
    dense.runs = std::move(*runs);
    dense.x0 = bounds.low.x;
    dense.y0 = bounds.low.y;
    dense.span_x = static_cast<std::uint32_t>(span_x);
    dense.span_y = static_cast<std::uint32_t>(span_y);
    return true;
}

}  // namespace

CellLookup CellLookup::of(std::span<const CellKey> cell_coords) {
    CellLookup lookup;
    const std::size_t cells = cell_coords.size();
    lookup.z_.resize(cells);
    std::vector<std::uint32_t> column_starts;
    for (std::size_t j = 0; j < cells; ++j) {
        const CellKey& cell = cell_coords[j];
        lookup.z_[j] = cell.z;
        if (j == 0 || cell.x != cell_coords[j - 1].x || cell.y != cell_coords[j - 1].y)
            column_starts.push_back(static_cast<std::uint32_t>(j));
    }
    const std::size_t columns = column_starts.size();
    lookup.column_count_ = columns;
    auto run_of = [&](std::size_t i) {
        const std::uint32_t first = column_starts[i];
        const std::uint32_t end = i + 1 < columns ? column_starts[i + 1] : static_cast<std::uint32_t>(cells);
        return describe_column(cell_coords, first, end);
    };
    if (columns > 0 && make_dense(lookup.dense_, cell_coords, columns)) {
        // Of a column met twice (a list that does not ascend) the later run stays.
        for (std::size_t i = 0; i < columns; ++i) {
            const CellKey& cell = cell_coords[column_starts[i]];
            lookup.dense_.runs[lookup.dense_.place(cell.x, cell.y)] = run_of(i);
        }
        return lookup;
    }
    // Of a column met twice (a list that does not ascend) the later run stays;
    // every run lies inside the list either way.
    lookup.columns_.insert_or_assign_each(columns, [&](std::size_t i) {
        const std::uint32_t first = column_starts[i];
        const std::uint32_t end = i + 1 < columns ? column_starts[i + 1] : static_cast<std::uint32_t>(cells);
        const CellKey& cell = cell_coords[first];
        return decltype(lookup.columns_)::value_type{ColumnKey{cell.x, cell.y},
                                                     describe_column(cell_coords, first, end)};
    });
    return lookup;
}

}  // namespace kesra::index
