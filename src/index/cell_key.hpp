// CellKey: the integer coordinates of a grid cell, or an offset between cells.
#pragma once

#include <algorithm>
#include <compare>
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
inline CellBounds bounds_of(std::span<const CellKey> cells) {
    CellBounds bounds{cells.front(), cells.front()};
    for (const CellKey& c : cells) {
        bounds.low = {std::min(bounds.low.x, c.x), std::min(bounds.low.y, c.y), std::min(bounds.low.z, c.z)};
        bounds.high = {std::max(bounds.high.x, c.x), std::max(bounds.high.y, c.y), std::max(bounds.high.z, c.z)};
    }
    return bounds;
}

}  // namespace kesra::index
