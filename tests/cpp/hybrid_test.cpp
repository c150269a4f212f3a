/*
 * Checks the hybrid index, a voxel grid in which cells holding more points than a threshold get a
 * subtree of Nodes. Tests build on a single worker so that two builds can be compared, and they
 * find cells by their lower corner. They verify which cells become dense, that subtrees sit back
 * to back in the shared nodes array, and that the grid's positions still map to the input points.
 * They also check that search offers what the plain voxel grid offers when there are no subtrees,
 * and that empty or broken indexes offer nothing or raise InternalFailure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "index/hybrid.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra {
namespace {

using index::HybridGrid;
using index::NO_SUBTREE;
using index::Node;
using index::Point;
using index::PointTable;

// `count` points spread inside the unit cell whose lower corner is `corner`
// (cell size 1.0 with max_dist 1 and one cell per radius).
void fill_cell(std::vector<Point>& points, Point corner, std::size_t count, std::uint32_t seed) {
    for (const Point& p : testing::random_cloud(count, seed, 0.99f))
        points.push_back({corner.x + p.x, corner.y + p.y, corner.z + p.z});
}

HybridGrid build_hybrid(const std::vector<Point>& points, float max_dist, std::size_t threshold) {
    // One worker: the grid's unstable sort then orders each cell the same way
    // in every build, so two builds can be compared field by field.
    platform::WorkerPool pool(1);
    return pool.run([&] { return HybridGrid::build(PointTable::of(points), max_dist, 1, threshold); });
}

std::uint32_t cell_of(const HybridGrid& hybrid, Point corner) {
    // Maps the corner to integer cell coordinates using the grid's inverse cell size, then looks
    // up the cell index; an absent cell fails the test, but ABSENT is still returned.
    const std::uint32_t found = hybrid.grid.cell_lookup.find(index::cell_coordinates(corner, hybrid.grid.inv_cell_size));
    EXPECT_NE(found, index::CellLookup::ABSENT);
    return found;
}

TEST(HybridBuild, DenseCellsAreThoseAboveTheThreshold) {
    struct Case {
        std::size_t threshold;
        std::size_t cell_points;
        bool dense;
    };
    // Dense means more points than the threshold: 64 points at threshold 64 stay sparse and 65
    // become dense. Threshold 0 behaves like 1, because a cell with one point is never dense.
    const Case cases[] = {
        {64, 64, false}, {64, 65, true}, {0, 1, false}, {0, 2, true}, {1, 1, false},
        {1, 2, true},    {16, 16, false}, {16, 17, true}, {3, 4, true},
    };
    for (const Case& c : cases) {
        std::vector<Point> points;
        fill_cell(points, {0, 0, 0}, c.cell_points, 1);
        fill_cell(points, {5, 0, 0}, 1, 2);  // a single point is never dense
        HybridGrid hybrid = build_hybrid(points, 1.0f, c.threshold);
        const std::uint32_t cell = cell_of(hybrid, {0, 0, 0});
        // There is one subtree root slot per occupied cell, dense or not; here there are two
        // cells.
        ASSERT_EQ(hybrid.subtree_roots.size(), 2u);
        EXPECT_EQ(hybrid.subtree_roots[cell_of(hybrid, {5, 0, 0})], NO_SUBTREE);
        EXPECT_EQ(hybrid.subtree_roots[cell] != NO_SUBTREE, c.dense)
            << "threshold " << c.threshold << ", " << c.cell_points << " points";
        if (!c.dense) {
            // When no cell is dense, no node is built at all.
            EXPECT_TRUE(hybrid.nodes.empty());
        } else if (c.cell_points <= index::LEAF_SIZE) {
            // A dense cell that fits one leaf gets a single leaf over its range.
            ASSERT_EQ(hybrid.nodes.size(), 1u);
            auto [start, end] = hybrid.grid.cell_range(cell);
            EXPECT_EQ(hybrid.nodes[0], (Node{0.0f, index::LEAF_SPLIT_DIM, start, end}));
        }
    }
}

TEST(HybridBuild, SubtreesFollowOneAnotherAndCoverTheirCells) {
    auto points = testing::random_cloud(3000, 3);
    HybridGrid hybrid = build_hybrid(points, 0.25f, 16);
    const index::VoxelGrid& grid = hybrid.grid;
    ASSERT_EQ(hybrid.subtree_roots.size(), grid.num_cells());

    // Subtrees are stored back to back in cell order, so each dense cell's root must be the index
    // just after the previous subtree's last node, starting at 0.
    std::uint32_t expected_root = 0;
    std::size_t dense_cells = 0;
    for (std::uint32_t c = 0; c < grid.num_cells(); ++c) {
        auto [start, end] = grid.cell_range(c);
        const std::uint32_t root = hybrid.subtree_roots[c];
        ASSERT_EQ(root != NO_SUBTREE, HybridGrid::is_dense(end - start, 16));
        if (root == NO_SUBTREE) continue;
        ++dense_cells;
        EXPECT_EQ(root, expected_root) << "cell " << c;
        // The subtree is 2 × leaves − 1 nodes; its leaves, in list order, cover
        // the cell's range; its links stay inside the subtree.
        std::uint32_t next_position = start;
        std::uint32_t node_index = root;
        std::size_t leaves = 0;
        std::size_t internal = 0;
        // Nodes are read in array order until the leaves outnumber the internal nodes by one,
        // which marks the end of the subtree; this relies on each left child directly following
        // its parent.
        while (leaves != internal + 1) {
            ASSERT_LT(node_index, hybrid.nodes.size());
            const Node& node = hybrid.nodes[node_index++];
            if (node.is_leaf()) {
                ++leaves;
                EXPECT_EQ(node.first, next_position);
                // A leaf holds the position range [first, second), and consecutive leaves must
                // join end to start.
                next_position = node.second;
            } else {
                ++internal;
                // An internal node's first is its left child, the next node in the array; its
                // second, the right child, lies further on.
                EXPECT_EQ(node.first, node_index);
                EXPECT_GT(node.second, node.first);
            }
        }
        EXPECT_EQ(next_position, end) << "cell " << c;
        expected_root = node_index;
    }
    EXPECT_GT(dense_cells, 10u);
    // No node may remain after the last subtree.
    EXPECT_EQ(expected_root, hybrid.nodes.size());

    // Every position still holds the point of the row it maps to, in its own cell.
    std::set<std::uint32_t> rows(grid.original_indices.begin(), grid.original_indices.end());
    // As many distinct rows as input points means every input row appears among the positions.
    EXPECT_EQ(rows.size(), points.size());
    for (std::uint32_t c = 0; c < grid.num_cells(); ++c) {
        auto [start, end] = grid.cell_range(c);
        for (std::uint32_t p = start; p < end; ++p) {
            ASSERT_EQ(grid.points[p], points[grid.original_indices[p]]);
            ASSERT_EQ(index::cell_coordinates(grid.points[p], grid.inv_cell_size), grid.cell_coords[c]);
        }
    }
}

TEST(HybridBuild, ThresholdsZeroAndOneBuildTheSameIndex) {
    auto points = testing::random_cloud(2000, 4);
    // Both thresholds make every cell with two or more points dense, so the two indexes must agree
    // field by field; non-empty nodes show that subtrees were actually built.
    HybridGrid zero = build_hybrid(points, 0.1f, 0);
    HybridGrid one = build_hybrid(points, 0.1f, 1);
    EXPECT_EQ(zero.subtree_roots, one.subtree_roots);
    EXPECT_EQ(zero.nodes, one.nodes);
    EXPECT_EQ(zero.grid.points, one.grid.points);
    EXPECT_EQ(zero.grid.original_indices, one.grid.original_indices);
    EXPECT_FALSE(zero.nodes.empty());
}

TEST(HybridSearch, WithoutSubtreesOffersExactlyWhatTheVoxelGridOffers) {
    auto points = testing::random_cloud(1500, 5);
    // A threshold of 100000 is above the size of any cell of 1500 points, so no cell is dense.
    HybridGrid hybrid = build_hybrid(points, 0.2f, 100000);
    EXPECT_TRUE(hybrid.nodes.empty());
    EXPECT_TRUE(std::all_of(hybrid.subtree_roots.begin(), hybrid.subtree_roots.end(),
                            [](std::uint32_t root) { return root == NO_SUBTREE; }));
    index::EmptyScratch scratch;
    for (const Point& q : testing::random_cloud(20, 6)) {
        for (float bound : {0.04f, 0.001f}) {
            testing::RecordingCollector from_hybrid, from_grid;
            // A fixed bound makes both searches prune the same way, so any difference in offered
            // positions comes from the search paths; two bound values are tried.
            from_hybrid.fixed_bound = from_grid.fixed_bound = bound;
            hybrid.search(q, from_hybrid, scratch);
            hybrid.grid.search(q, from_grid, scratch);
            ASSERT_EQ(from_hybrid.positions(), from_grid.positions());
        }
    }
}

TEST(HybridSearch, NoPointsOffersNothingAndAsksNoBound) {
    // No points means no cells, hence no subtree roots and no nodes.
    HybridGrid hybrid = build_hybrid({}, 1.0f, 64);
    EXPECT_TRUE(hybrid.subtree_roots.empty());
    EXPECT_TRUE(hybrid.nodes.empty());
    testing::RecordingCollector collector;
    index::EmptyScratch scratch;
    hybrid.search({0, 0, 0}, collector, scratch);
    EXPECT_TRUE(collector.offers.empty());
    EXPECT_EQ(collector.bound_calls, 0u);
}

TEST(HybridSearch, ShortSubtreeRootsAreAnInternalFailure) {
    std::vector<Point> points;
    fill_cell(points, {0, 0, 0}, 3, 7);
    HybridGrid hybrid = build_hybrid(points, 1.0f, 64);
    // Three points at threshold 64 make one cell that is not dense; clearing subtree_roots leaves
    // that cell without its slot, which search reports as InternalFailure.
    hybrid.subtree_roots.clear();
    testing::RecordingCollector collector;
    index::EmptyScratch scratch;
    EXPECT_THROW(hybrid.search({0.5f, 0.5f, 0.5f}, collector, scratch), InternalFailure);
}

}  // namespace
}  // namespace kesra
