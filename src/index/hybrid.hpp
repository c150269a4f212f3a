// HybridGrid: the index kind "hybrid". A voxel grid in which every dense cell
// (one holding more than max(subtree_threshold, 1) points) carries a k-d subtree
// over its own points, so a crowded cell is pruned by its split planes instead
// of being scanned whole.
//
// The walk over the cells is the voxel grid's own cell walk; inside a found cell
// the search runs search_nodes from the cell's subtree root, or scans the cell
// when it has no subtree. All subtrees share one node list, in ascending cell
// index; their child indices count from the start of that list and their leaf
// ranges are absolute positions of the grid's points.
//
// `HybridGrid::build` makes a complete hybrid grid from a point table: the
// voxel grid first, then the subtrees of its dense cells.
//
// A built hybrid grid is read-only and may be searched by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/index.hpp"
#include "index/kdtree.hpp"
#include "index/voxel.hpp"

namespace kesra::index {

// The subtree_roots entry of a cell without a k-d subtree.
inline constexpr std::uint32_t NO_SUBTREE = 0xFFFFFFFF;

class HybridGrid {
public:
    using Scratch = EmptyScratch;

    VoxelGrid grid;                            // points of dense cells in their subtree's order
    std::vector<std::uint32_t> subtree_roots;  // per cell index: root in `nodes`, or NO_SUBTREE
    std::vector<Node> nodes;                   // the dense cells' subtrees, ascending cell index

    // The grid's limit; the subtrees hold fewer nodes than points, so their
    // indices stay below NO_SUBTREE.
    static constexpr std::size_t MAX_POINTS = VoxelGrid::MAX_POINTS;

    // Builds the voxel grid with `max_dist` and `cells_per_radius`, then a
    // subtree for every dense cell, on the current worker pool. N may be 0.
    static HybridGrid build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius,
                            std::size_t subtree_threshold);

    // Whether a cell of `count` points gets a subtree.
    static bool is_dense(std::size_t count, std::size_t subtree_threshold) {
        return count > (subtree_threshold > 1 ? subtree_threshold : 1);
    }

    template <Collector C>
    void search(const Point& q, C& collector, Scratch&) const {
        if (grid.neighbour_offsets.empty() || grid.cell_lookup.empty()) return;
        if constexpr (ConstantBoundCollector<C>) {
            // Cells without a subtree join into runs; a subtree search comes
            // after the run found before it, so the offers keep the walk order.
            AdjacentRuns<C> runs{grid.points.data(), q, collector};
            grid.cell_walk(q, collector, [&](std::uint32_t cell) {
                ensure(cell < subtree_roots.size(), "cell index outside subtree_roots");
                const std::uint32_t root = subtree_roots[cell];
                if (root == NO_SUBTREE) {
                    auto [first, second] = grid.cell_range(cell);
                    runs.add(first, second);
                } else {
                    runs.flush();
                    search_nodes(std::span<const Node>(nodes), root, std::span<const Point>(grid.points), q, collector);
                }
            });
            runs.flush();
        } else {
            grid.cell_walk(q, collector, [&](std::uint32_t cell) { search_cell(cell, q, collector); });
        }
    }

private:
    template <Collector C>
    void search_cell(std::uint32_t cell, const Point& q, C& collector) const {
        ensure(cell < subtree_roots.size(), "cell index outside subtree_roots");
        const std::uint32_t root = subtree_roots[cell];
        if (root == NO_SUBTREE) {
            grid.scan_cell(cell, q, collector);
        } else {
            search_nodes(std::span<const Node>(nodes), root, std::span<const Point>(grid.points), q, collector);
        }
    }
};

// The search points the hybrid grid holds, and the caller's row of each point position.
inline std::size_t num_points(const HybridGrid& hybrid) { return num_points(hybrid.grid); }
inline std::span<const std::uint32_t> original_indices(const HybridGrid& hybrid) {
    return original_indices(hybrid.grid);
}

static_assert(NeighbourIndex<HybridGrid>);

}  // namespace kesra::index
