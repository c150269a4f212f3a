/*
 * Decodes a HybridGrid record and checks it: first the grid as a voxel grid, then one root per
 * cell, each root's subtree covering exactly its cell's positions, with no node left unclaimed.
 * With settings, it also checks that the cells with subtrees are exactly the dense ones.
 */
#include "index/hybrid_record.hpp"

#include <algorithm>

namespace kesra::index::record {

Expected<HybridGrid> deserialize_hybrid_grid(Reader& reader) {
    HybridGrid hybrid;
    KESRA_DECODE(hybrid.grid, deserialize_voxel_grid(reader));
    KESRA_DECODE(hybrid.subtree_roots, read_u32_list(reader));
    KESRA_DECODE(hybrid.nodes, read_node_list(reader));
    return hybrid;
}

Expected<void> validate(const HybridGrid& hybrid) {
    KESRA_TRY(validate(hybrid.grid));
    const VoxelGrid& grid = hybrid.grid;
    if (hybrid.subtree_roots.size() != grid.num_cells())
        return invalid_record("subtree_roots does not hold one entry per cell");
    // The flags are shared by every cell's check_subtree call, so a node still unflagged after the
    // loop belongs to no cell's subtree.
    std::vector<bool> reached(hybrid.nodes.size(), false);
    for (std::size_t cell = 0; cell < grid.num_cells(); ++cell) {
        const std::uint32_t root = hybrid.subtree_roots[cell];
        if (root == NO_SUBTREE) continue;
        // The root is range-checked here, before check_subtree indexes the node list with it.
        if (root >= hybrid.nodes.size()) return invalid_record("a subtree root lies outside the node list");
        KESRA_TRY(check_subtree(hybrid.nodes, grid.points, root, grid.cell_starts[cell], grid.cell_starts[cell + 1],
                                reached));
    }
    if (std::find(reached.begin(), reached.end(), false) != reached.end())
        return invalid_record("a k-d node belongs to no cell's subtree");
    return {};
}

Expected<void> check_dense_cells(const HybridGrid& hybrid, std::size_t subtree_threshold) {
    const auto& starts = hybrid.grid.cell_starts;
    bool mismatch = false;
    // With subtree_threshold 0, a dense cell holds more than 1 point: a 1-point cell must be
    // NO_SUBTREE and a 2-point cell must have a root. Reading starts[cell + 1] relies on validate
    // having run first.
    for (std::size_t cell = 0; cell < hybrid.subtree_roots.size(); ++cell)
        mismatch |= HybridGrid::is_dense(starts[cell + 1] - starts[cell], subtree_threshold) !=
                    (hybrid.subtree_roots[cell] != NO_SUBTREE);
    if (mismatch) return invalid_record("the cells with a subtree are not the cells above subtree_threshold");
    return {};
}

Expected<void> validate(const HybridGrid& hybrid, const IndexSettings& settings) {
    KESRA_TRY(check_grid_settings(hybrid.grid, settings));
    // validate comes before check_dense_cells, which reads cell_starts once per subtree_roots
    // entry.
    KESRA_TRY(validate(hybrid));
    return check_dense_cells(hybrid, settings.subtree_threshold);
}

}  // namespace kesra::index::record
