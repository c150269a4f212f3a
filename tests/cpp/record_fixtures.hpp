// Helpers for record tests: one traits entry per index kind (build, decode,
// expected record length), field-by-field equality, and searches that compare
// two indexes by their answers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "index/drivers.hpp"
#include "index/graph_record.hpp"
#include "index/hybrid_record.hpp"
#include "index/kdtree_record.hpp"
#include "index/voxel_record.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra::testing {

using namespace index;
using namespace index::record;

// The settings a build of any kind takes; each kind uses what it needs.
struct BuildSettings {
    // Only the grid-based kinds read max_dist and cells_per_radius. HybridGrid and KnnGraph also
    // take subtree_threshold, only KnnGraph takes graph_degree, and the KdTree build ignores every
    // field.
    float max_dist = 0.2f;
    std::uint32_t cells_per_radius = 1;
    std::size_t subtree_threshold = 64;
    std::size_t graph_degree = 16;
};

// A single pool of four workers, made on the first call and shared by every build and query helper
// below, so all of them run their work through the same WorkerPool::run.
inline platform::WorkerPool& test_pool() {
    static platform::WorkerPool pool(4);
    return pool;
}

// The callback takes its sink as auto&, so the same serialize overload serves whatever sink
// write_record hands it.
template <class I>
std::vector<std::byte> encode(const I& index) {
    return write_record([&](auto& sink) { serialize(index, sink); });
}

// Left undefined: only the four specializations below exist, so naming Kind of any other type
// fails to compile.
template <class I>
struct Kind;

template <>
struct Kind<VoxelGrid> {
    static VoxelGrid build(const std::vector<Point>& points, const BuildSettings& s) {
        return test_pool().run(
            [&] { return VoxelGrid::build(PointTable::of(points), s.max_dist, s.cells_per_radius); });
    }
    static Expected<VoxelGrid> decode(Reader& reader) { return deserialize_voxel_grid(reader); }
    // There are 60 fixed bytes, then 16 per point, 32 per cell and 12 per neighbour offset. For
    // example, 10 points, 4 cells and 27 offsets give 60 + 160 + 128 + 324 = 672 bytes.
    static std::size_t record_length(const VoxelGrid& g) {
        return 60 + 16 * g.points.size() + 32 * g.cell_coords.size() + 12 * g.neighbour_offsets.size();
    }
    static const std::vector<Point>& points(const VoxelGrid& g) { return g.points; }
};

template <>
struct Kind<KdTree> {
    static KdTree build(const std::vector<Point>& points, const BuildSettings&) {
        return test_pool().run([&] { return KdTree::build(PointTable::of(points)); });
    }
    static Expected<KdTree> decode(Reader& reader) { return deserialize_kd_tree(reader); }
    // There are 24 fixed bytes, then 16 per point and 13 per node. For example, 100 points and 199
    // nodes give 24 + 1600 + 2587 = 4211 bytes.
    static std::size_t record_length(const KdTree& t) { return 24 + 16 * t.points.size() + 13 * t.nodes.size(); }
    static const std::vector<Point>& points(const KdTree& t) { return t.points; }
};

template <>
struct Kind<HybridGrid> {
    static HybridGrid build(const std::vector<Point>& points, const BuildSettings& s) {
        return test_pool().run([&] {
            return HybridGrid::build(PointTable::of(points), s.max_dist, s.cells_per_radius, s.subtree_threshold);
        });
    }
    static Expected<HybridGrid> decode(Reader& reader) { return deserialize_hybrid_grid(reader); }
    static std::size_t record_length(const HybridGrid& h) {
        // The embedded grid's whole record, then 16 more bytes, 4 per grid cell and 13 per hybrid
        // node.
        return Kind<VoxelGrid>::record_length(h.grid) + 16 + 4 * h.grid.cell_coords.size() + 13 * h.nodes.size();
    }
    static const std::vector<Point>& points(const HybridGrid& h) { return h.grid.points; }
};

template <>
struct Kind<KnnGraph> {
    static KnnGraph build(const std::vector<Point>& points, const BuildSettings& s) {
        return test_pool().run([&] {
            return KnnGraph::build(PointTable::of(points), s.max_dist, s.cells_per_radius, s.subtree_threshold,
                                   s.graph_degree);
        });
    }
    static Expected<KnnGraph> decode(Reader& reader) { return deserialize_knn_graph(reader); }
    static std::size_t record_length(const KnnGraph& g) {
        // The entry index's whole hybrid record, then 16 more bytes and 4 per adjacency entry.
        return Kind<HybridGrid>::record_length(g.entry_index) + 16 + 4 * g.adjacency.size();
    }
    static const std::vector<Point>& points(const KnnGraph& g) { return g.entry_index.grid.points; }
};

// Compares raw bytes, so a NaN equals an identical NaN and -0.0 differs from 0.0, unlike element
// ==. Two empty vectors count as equal without calling memcmp, since their data pointers may be
// null.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

inline void expect_equal(const VoxelGrid& a, const VoxelGrid& b) {
    // Compared as bit patterns for the same reason as same_bits: a NaN must match itself and the
    // sign of zero must agree.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.cell_size), std::bit_cast<std::uint32_t>(b.cell_size));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.inv_cell_size), std::bit_cast<std::uint32_t>(b.inv_cell_size));
    EXPECT_TRUE(same_bits(a.points, b.points));
    EXPECT_EQ(a.original_indices, b.original_indices);
    EXPECT_EQ(a.cell_coords, b.cell_coords);
    EXPECT_EQ(a.cell_starts, b.cell_starts);
    EXPECT_TRUE(a.cell_lookup == b.cell_lookup);
    EXPECT_EQ(a.neighbour_offsets, b.neighbour_offsets);
}

inline void expect_equal(const KdTree& a, const KdTree& b) {
    EXPECT_TRUE(same_bits(a.points, b.points));
    EXPECT_EQ(a.original_indices, b.original_indices);
    EXPECT_EQ(a.nodes, b.nodes);
}

inline void expect_equal(const HybridGrid& a, const HybridGrid& b) {
    // A hybrid grid is equal only if its embedded grid passes every voxel check first.
    expect_equal(a.grid, b.grid);
    EXPECT_EQ(a.subtree_roots, b.subtree_roots);
    EXPECT_EQ(a.nodes, b.nodes);
}

inline void expect_equal(const KnnGraph& a, const KnnGraph& b) {
    // The entry index is checked in full, down to its voxel grid, before the graph's own fields.
    expect_equal(a.entry_index, b.entry_index);
    EXPECT_EQ(a.degree, b.degree);
    EXPECT_EQ(a.adjacency, b.adjacency);
}

// Answers of a k-nearest and a count query batch, for comparing two indexes.
struct Answers {
    std::vector<std::int32_t> indices;
    std::vector<float> distances;
    std::vector<float> counts;
    friend bool operator==(const Answers&, const Answers&) = default;
};

// Runs both query kinds in one pool task over the same queries. The final false is the
// progress-bar flag that the drivers test passes as `drawn`, so no bar is made here. k defaults to
// 5.
template <class I>
Answers answers(const I& index, const std::vector<Point>& queries, float max_dist, std::size_t k = 5) {
    return test_pool().run([&] {
        auto table = PointTable::of(queries);
        auto knn = find_neighbours(index, original_indices(index), table, k, max_dist, 0.0f, false);
        auto counts = count_neighbours(index, table, max_dist, std::nullopt, false);
        Answers out;
        // Copied into plain vectors so that the defaulted == can compare two Answers. The
        // k-nearest results are row-major, k slots per query, which is how expect_exact_answers
        // indexes them at q * k + i.
        out.indices.assign(knn.indices.data(), knn.indices.data() + knn.indices.size());
        out.distances.assign(knn.distances.data(), knn.distances.data() + knn.distances.size());
        out.counts.assign(counts.data(), counts.data() + counts.size());
        return out;
    });
}

// The same stored points as Kind<I>::points, given as a span so that expect_exact_answers can take
// any kind.
inline std::span<const Point> points_of(const VoxelGrid& g) { return g.points; }
inline std::span<const Point> points_of(const KdTree& t) { return t.points; }
inline std::span<const Point> points_of(const HybridGrid& h) { return h.grid.points; }
inline std::span<const Point> points_of(const KnnGraph& g) { return g.entry_index.grid.points; }

// Checks the answers of an exact kind against a float32 brute force over the
// index's own points (which a decoded index may hold in any order): every
// count bit-equal to the number of points strictly within max_dist, every
// k-nearest row holding the k smallest distances bit for bit, nearest first,
// each under the row number of a point at that distance, no row twice.
// `original_indices` must be a permutation (the index passed its checks).
template <class I>
void expect_exact_answers(const I& index, const std::vector<Point>& queries, float max_dist, std::size_t k) {
    const std::span<const Point> points = points_of(index);
    const std::span<const std::uint32_t> rows = original_indices(index);
    std::vector<Point> by_row(points.size());
    // Inverts the permutation: stored point p goes back to row rows[p]. With rows = {2, 0, 1},
    // points[0] lands at row 2, points[1] at row 0 and points[2] at row 1. Without a permutation
    // this would write out of range or leave rows default.
    for (std::size_t p = 0; p < points.size(); ++p) by_row[rows[p]] = points[p];
    const Answers got = answers(index, queries, max_dist, k);
    for (std::size_t q = 0; q < queries.size(); ++q) {
        // Squared distances of the points strictly within max_dist, nearest first. Its size is the
        // count to expect, and its first k entries are the distances to expect.
        const std::vector<float> within = oracle_sorted_d2(by_row, queries[q], max_dist);
        // Counts come back as floats, so the expected integer is converted to float and both are
        // compared bit for bit.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.counts[q]),
                  std::bit_cast<std::uint32_t>(static_cast<float>(within.size())))
            << "count of query " << q;
        std::vector<std::int32_t> seen;
        for (std::size_t i = 0; i < k; ++i) {
            const std::int32_t row = got.indices[q * k + i];
            const float distance = got.distances[q * k + i];
            // Slots past the points in range must be padding: row -1 and distance -1.0. With k = 5
            // and three points in range, slots 3 and 4 are padding.
            if (i >= within.size()) {
                ASSERT_EQ(row, -1) << "query " << q << " slot " << i;
                ASSERT_EQ(distance, -1.0f) << "query " << q << " slot " << i;
                continue;
            }
            // The reported distance must be exactly the float sqrt of the oracle's squared
            // distance, so the index must take the root of the same float32 value.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(distance), std::bit_cast<std::uint32_t>(std::sqrt(within[i])))
                << "query " << q << " slot " << i;
            ASSERT_TRUE(row >= 0 && static_cast<std::size_t>(row) < by_row.size()) << "query " << q;
            // Equal distances may come back in either order, so the row is checked by its own
            // distance rather than against a fixed expected row.
            ASSERT_EQ(squared_distance(queries[q], by_row[static_cast<std::size_t>(row)]), within[i])
                << "query " << q << " slot " << i;
            // A linear scan over at most k earlier rows in this query's list, so no point is
            // reported twice.
            ASSERT_EQ(std::count(seen.begin(), seen.end(), row), 0) << "query " << q << " row " << row;
            seen.push_back(row);
        }
    }
}

}  // namespace kesra::testing
