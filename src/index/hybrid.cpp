#include "index/hybrid.hpp"

#include <limits>

#include "platform/parallel.hpp"

namespace kesra::index {
namespace {

// One dense cell's subtree, built over a private copy of the cell's points.
struct CellSubtree {
    std::uint32_t cell = 0;
    std::vector<BuildEntry> entries;  // the cell's (point, row) pairs in subtree order
    std::vector<Node> nodes;          // root at 0, leaf ranges absolute in the grid
};

}  // namespace

HybridGrid HybridGrid::build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius,
                             std::size_t subtree_threshold) {
    HybridGrid hybrid;
    hybrid.grid = VoxelGrid::build(table, max_dist, cells_per_radius);
    VoxelGrid& grid = hybrid.grid;
    const std::size_t cells = grid.num_cells();

    std::vector<std::uint32_t> dense;
    for (std::uint32_t c = 0; c < cells; ++c) {
        auto [start, end] = grid.cell_range(c);
        if (is_dense(end - start, subtree_threshold)) dense.push_back(c);
    }

    // Each item reads the grid only; results land in dense-cell order whatever
    // order the items finish in.
    std::vector<CellSubtree> subtrees(dense.size());
    platform::parallel_for(dense.size(), [&](platform::Split& split) {
        for (std::size_t i : split) {
            const std::uint32_t c = dense[i];
            auto [start, end] = grid.cell_range(c);
            CellSubtree& out = subtrees[i];
            out.cell = c;
            out.entries.resize(end - start);
            for (std::uint32_t p = start; p < end; ++p)
                out.entries[p - start] = {grid.points[p], grid.original_indices[p]};
            out.nodes = build_nodes(out.entries, start);
        }
    });

    std::size_t total_nodes = 0;
    for (const CellSubtree& subtree : subtrees) total_nodes += subtree.nodes.size();
    // A subtree has fewer nodes than its cell has points, so every root fits a u32.
    ensure(total_nodes < std::numeric_limits<std::uint32_t>::max(), "hybrid node list exceeds u32 indices");

    hybrid.subtree_roots.assign(cells, NO_SUBTREE);
    hybrid.nodes.reserve(total_nodes);
    for (CellSubtree& subtree : subtrees) {
        const std::uint32_t start = grid.cell_starts[subtree.cell];
        for (std::size_t i = 0; i < subtree.entries.size(); ++i) {
            grid.points[start + i] = subtree.entries[i].point;
            grid.original_indices[start + i] = subtree.entries[i].row;
        }
        const auto root = static_cast<std::uint32_t>(hybrid.nodes.size());
        hybrid.subtree_roots[subtree.cell] = root;
        append_rebased(hybrid.nodes, subtree.nodes, root);
        subtree = {};
    }
    return hybrid;
}

}  // namespace kesra::index
