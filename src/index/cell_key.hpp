// CellKey: the integer coordinates of a grid cell, or an offset between cells.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kesra::index {

// Three i32, ordered lexicographically (x, y, z).
struct CellKey {
    std::int32_t x, y, z;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

// The lowest and highest coordinate on each axis of a non-empty list of cells.
struct CellBounds {
    CellKey low, high;
};

// What one pass over a non-empty list of cells tells: its bounds, and its
// number of columns, where a column is a run of consecutive cells of equal x
// and y (in a strictly ascending list, every (x, y) that the list holds).
struct CellListShape {
    CellBounds bounds;
    std::size_t columns = 0;
};
// A record's cell list is measured before it is checked, so nothing here may
// assume that it ascends.
inline CellListShape shape_of(std::span<const CellKey> cells) {
    CellKey low = cells.front(), high = cells.front();
    std::size_t columns = 1;
    for (std::size_t j = 1; j < cells.size(); ++j) {
        const CellKey& c = cells[j];
        low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
        high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
        columns += (c.x != cells[j - 1].x) | (c.y != cells[j - 1].y);
    }
    return {{low, high}, columns};
}

}  // namespace kesra::index
