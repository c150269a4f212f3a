// IndexSettings: the engine settings an index kind is built from. Construction
// derives the grid's cell_size, inv_cell_size and neighbour_offsets, the hybrid
// grid's dense cells and the graph's degree from them; a decoded index is
// checked against the settings of the engine record that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesra::index {

struct IndexSettings {
    float max_dist = 0.0f;
    std::uint32_t cells_per_radius = 1;
    std::size_t subtree_threshold = 64;
    std::size_t graph_degree = 16;
};

}  // namespace kesra::index
