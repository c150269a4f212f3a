#include "index/cell_starts_table.hpp"

#include <limits>

namespace kesra::index {

CellStartsTable CellStartsTable::of(const CellBounds& bounds, float cell_size, float inv_cell_size,
                                    std::int32_t reach) {
    CellStartsTable table;
    // A record's fields are measured before they are checked: cell sizes that no
    // grid has get no table.
    const bool usable = cell_size > 0.0f && cell_size < std::numeric_limits<float>::infinity() &&
                        inv_cell_size > 0.0f && inv_cell_size < std::numeric_limits<float>::infinity();
    if (!usable) return table;
    const std::int64_t low[3] = {bounds.low.x, bounds.low.y, bounds.low.z};
    const std::int64_t high[3] = {bounds.high.x, bounds.high.y, bounds.high.z};
    for (int axis = 0; axis < 3; ++axis) {
        // Homes from low to high read the starts of cells home − reach up to home + reach + 1.
        const std::int64_t first = low[axis] - reach;
        const std::int64_t end = high[axis] + reach + 2;
        if (end - first > MAX_AXIS_ENTRIES) continue;
        Axis& a = table.axes_[axis];
        a.first = first;
        a.starts.resize(static_cast<std::size_t>(end - first));
        cell_starts_from(first, a.starts.size(), cell_size, inv_cell_size, a.starts.data());
    }
    return table;
}

}  // namespace kesra::index
