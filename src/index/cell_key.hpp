// CellKey: the integer coordinates of a grid cell, or an offset between cells.
#pragma once

#include <compare>
#include <cstdint>

namespace kesra::index {

// Three i32, ordered lexicographically (x, y, z).
struct CellKey {
    std::int32_t x, y, z;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

}  // namespace kesra::index
