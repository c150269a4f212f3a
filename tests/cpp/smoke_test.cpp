/*
 * Builds a VoxelGrid over 5000 random points on a four-worker pool, runs find_neighbours for 700
 * queries with k 8 and radius 0.1, and checks each row against the brute-force oracle: the first
 * slots give the oracle's distances in order, and every slot past the oracle's count holds -1.
 */
#include <gtest/gtest.h>

#include "index/drivers.hpp"
#include "index/voxel.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra {
namespace {

TEST(Smoke, VoxelMatchesOracle) {
    auto points = testing::random_cloud(5000, 1);
    auto queries = testing::random_cloud(700, 2);
    platform::WorkerPool pool(4);
    auto grid = pool.run([&] { return index::VoxelGrid::build(index::PointTable::of(points), 0.1f, 1); });
    auto tables = pool.run([&] {
        return index::find_neighbours(grid, grid.original_indices, index::PointTable::of(queries), 8, 0.1f, 0.0f,
                                      false);
    });
    for (std::size_t r = 0; r < queries.size(); ++r) {
        auto expected = testing::oracle_sorted_d2(points, queries[r], 0.1f);
        for (std::size_t i = 0; i < 8; ++i) {
            if (i < expected.size()) {
                ASSERT_EQ(tables.distances(r, i), std::sqrt(expected[i]));
                // Checks the found point's squared distance rather than its index, so any one of
                // several points at the same distance passes.
                ASSERT_EQ(index::squared_distance(queries[r], points[tables.indices(r, i)]), expected[i]);
            } else {
                ASSERT_EQ(tables.indices(r, i), -1);
            }
        }
    }
}

}  // namespace
}  // namespace kesra
