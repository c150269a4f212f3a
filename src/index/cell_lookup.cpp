#include "index/cell_lookup.hpp"

#include <algorithm>
#include <utility>

namespace kesra::index {
namespace {

// Walks a cell list column by column, in list order: each `next()` describes
// the run of consecutive cells of equal x and y that follows the last one. A
// run is masked when every z lies within 64 above the first one's and the z
// values ascend; otherwise it is listed, and its z values are appended to `z`.
class ColumnWalk {
public:
    ColumnWalk(std::span<const CellKey> cells, std::vector<std::int32_t>& z) : cells_(cells), z_(z) {}

    // The key and run of the next column; there must be one.
    std::pair<ColumnKey, ColumnRun> next() {
        const std::uint32_t first = next_;
        const CellKey& head = cells_[first];
        const std::int64_t low = head.z;
        std::uint64_t mask = 0;
        std::int64_t previous = low - 1;
        bool maskable = true;
        std::uint32_t end = first;
        for (; end < cells_.size() && cells_[end].x == head.x && cells_[end].y == head.y; ++end) {
            const std::int64_t z = cells_[end].z;
            maskable = maskable && z > previous && z - low < 64;
            if (maskable) mask |= std::uint64_t{1} << (z - low);
            previous = z;
        }
        next_ = end;
        const ColumnKey key{head.x, head.y};
        if (maskable) return {key, ColumnRun::masked(mask, first, static_cast<std::int32_t>(low))};
        const auto offset = static_cast<std::uint32_t>(z_.size());
        for (std::uint32_t j = first; j < end; ++j) z_.push_back(cells_[j].z);
        return {key, ColumnRun::listed(first, end - first, offset)};
    }

private:
    std::span<const CellKey> cells_;
    std::vector<std::int32_t>& z_;
    std::uint32_t next_ = 0;
};

// Sizes `dense` to the x–y extent of the columns and takes zeroed memory for
// it, when that extent has at most DENSE_PLACES_PER_COLUMN places per column;
// false (and `dense` untouched) otherwise or when the memory cannot be had.
template <class Dense>
bool make_dense(Dense& dense, const CellListShape& shape) {
    const CellBounds& bounds = shape.bounds;
    const auto span_x = static_cast<std::uint64_t>(std::int64_t{bounds.high.x} - bounds.low.x + 1);
    const auto span_y = static_cast<std::uint64_t>(std::int64_t{bounds.high.y} - bounds.low.y + 1);
    const std::uint64_t limit = CellLookup::DENSE_PLACES_PER_COLUMN * shape.columns;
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
    if (cell_coords.empty()) return CellLookup{};
    return of(cell_coords, shape_of(cell_coords));
}

CellLookup CellLookup::of(std::span<const CellKey> cell_coords, const CellListShape& shape) {
    CellLookup lookup;
    const std::size_t columns = shape.columns;
    lookup.cell_count_ = cell_coords.size();
    lookup.column_count_ = columns;
    ColumnWalk walk(cell_coords, lookup.z_);
    // Of a column met twice (a list that does not ascend) the later run stays;
    // every run lies inside the list either way.
    if (make_dense(lookup.dense_, shape)) {
        for (std::size_t i = 0; i < columns; ++i) {
            const auto [key, run] = walk.next();
            lookup.dense_.runs[lookup.dense_.place(key.x, key.y)] = run;
        }
        return lookup;
    }
    lookup.columns_.insert_or_assign_each(columns, [&](std::size_t) {
        const auto [key, run] = walk.next();
        return decltype(lookup.columns_)::value_type{key, run};
    });
    return lookup;
}

}  // namespace kesra::index
