// The settings an engine is made with, and the part of them an index kind is
// built from.
//
// EngineSettings holds the constructor's defaults, the one place they are
// written: the engine, the engine record and the constructor's text signature
// take them from here. IndexSettings is what a kind's builder reads:
// construction derives the grid's cell_size, inv_cell_size and
// neighbour_offsets, the hybrid grid's dense cells and the graph's degree from
// it; a decoded index is checked against the settings of the engine record
// that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kesra::index {

struct IndexSettings {
    float max_dist;
    std::uint32_t cells_per_radius;
    std::size_t subtree_threshold;
    std::size_t graph_degree;
};

// The engine's settings other than the radius, in the order of the engine
// record and of the constructor's parameters.
struct EngineSettings {
    std::string method = "voxel";
    std::uint32_t cells_per_radius = 1;
    std::size_t subtree_threshold = 64;
    std::size_t graph_degree = 16;

    // What the index is built from (or checked against) with radius `max_dist`.
    IndexSettings for_index(float max_dist) const {
        return {max_dist, cells_per_radius, subtree_threshold, graph_degree};
    }
};

}  // namespace kesra::index
