// The record of a HybridGrid: its grid's record, then subtree_roots (NO_SUBTREE
// as FF FF FF FF) and nodes; the grid's record plus 16 + 4c + 13k bytes.
#pragma once

#include <utility>

#include "index/hybrid.hpp"
#include "index/kdtree_record.hpp"
#include "index/voxel_record.hpp"

namespace kesra::index::record {

template <class Sink>
void serialize(const HybridGrid& hybrid, Sink& sink) {
    serialize(hybrid.grid, sink);
    put_u32_list(sink, std::span<const std::uint32_t>(hybrid.subtree_roots));
    put_node_list(sink, std::span<const Node>(hybrid.nodes));
}

// Reads the three fields as they come.
Expected<HybridGrid> deserialize_hybrid_grid(Reader& reader);
// The same, chosen by kind where the kind is a template parameter.
inline Expected<HybridGrid> deserialize(Reader& reader, std::in_place_type_t<HybridGrid>) { return deserialize_hybrid_grid(reader); }

// Checks the grid as a VoxelGrid, then: one subtree_roots entry per cell, each
// NO_SUBTREE or the root of a valid subtree (check_subtree: split values
// included) whose leaves cover exactly that cell's positions; and every node
// belonging to exactly one such subtree.
Expected<void> validate(const HybridGrid& hybrid);

// On a hybrid grid that passed validate: a cell has a subtree exactly when it
// is dense, holding more than max(subtree_threshold, 1) points.
Expected<void> check_dense_cells(const HybridGrid& hybrid, std::size_t subtree_threshold);

// The grid's settings (check_grid_settings), validate(hybrid), then the dense cells.
Expected<void> validate(const HybridGrid& hybrid, const IndexSettings& settings);

}  // namespace kesra::index::record
