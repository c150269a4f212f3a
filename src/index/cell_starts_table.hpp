// CellStartsTable: the exact start of every cell a grid's searches meet on each
// axis, worked out once when the grid is made, so that a search reads them
// instead of confirming them for every query.
//
// An axis's table covers the cells from the lowest cell coordinate of the grid
// less reach + 1 up to the highest plus reach + 2, which is every start a walk
// from a home cell within the grid's extent reads. A query elsewhere, an axis
// whose extent is too wide for a table, or a grid made without one works the
// starts out itself: the table only saves time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/cell_extent.hpp"
#include "index/cell_key.hpp"

namespace kesra::index {

class CellStartsTable {
public:
    // Tables longer than this on one axis (16 MB) are not made.
    static constexpr std::int64_t MAX_AXIS_ENTRIES = std::int64_t{1} << 22;

    CellStartsTable() = default;

    // The table for a grid whose cells have these bounds, cell size and offset reach.
    static CellStartsTable of(const CellBounds& bounds, float cell_size, float inv_cell_size, std::int32_t reach);

    // The starts of cells first … first + count − 1 on `axis`, or nullptr when
    // the table does not hold them all.
    const float* starts(int axis, std::int64_t first, std::size_t count) const {
        const Axis& a = axes_[axis];
        if (first < a.first || first + static_cast<std::int64_t>(count) > a.first + static_cast<std::int64_t>(a.starts.size()))
            return nullptr;
        return a.starts.data() + (first - a.first);
    }

private:
    struct Axis {
        std::int64_t first = 0;
        std::vector<float> starts;
    };
    Axis axes_[3];
};

}  // namespace kesra::index
