// One suite over every index kind, through the query drivers on a worker pool,
// against the brute-force oracle: "voxel", "kdtree" and "hybrid" are exact;
// "graph" reports only true neighbours, nearest first, and never over-counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>

#include "index/kinds.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra {
namespace {

using index::Point;
using index::PointTable;

struct Setting {
    std::size_t points;
    std::uint32_t seed;
    float max_dist;
    std::uint32_t cells_per_radius;
    std::size_t k;
};

// Dense clouds (many subtrees at threshold 8), several cells per radius, a k
// wider than most neighbourhoods, and a cloud large enough that the k-d tree forks.
const Setting SETTINGS[] = {
    {3000, 21, 0.08f, 1, 8},
    {2500, 22, 0.15f, 2, 5},
    {600, 23, 0.3f, 1, 40},
    {20000, 24, 0.05f, 3, 12},
};
constexpr std::size_t SUBTREE_THRESHOLD = 8;
constexpr std::size_t GRAPH_DEGREE = 8;

struct Results {
    std::string kind;
    index::KnnTables knn;
    platform::Table<float> counts;
};

// Builds every kind over `points` and runs both drivers for `queries`, all on one pool.
std::vector<Results> query_every_kind(const std::vector<Point>& points, const std::vector<Point>& queries,
                                      float max_dist, std::uint32_t cells_per_radius, std::size_t k) {
    platform::WorkerPool pool(4);
    return pool.run([&] {
        const PointTable table = PointTable::of(points);
        const PointTable query_table = PointTable::of(queries);
        std::vector<Results> results;
        const index::IndexSettings settings{max_dist, cells_per_radius, SUBTREE_THRESHOLD, GRAPH_DEGREE};
        for (std::size_t kind = 0; kind < index::KIND_COUNT; ++kind) {
            const index::AnyIndex built = index::build_kind(kind, table, settings);
            results.push_back({std::string(index::KIND_NAMES[kind]),
                               index::find_neighbours(built, query_table, k, max_dist, 0.0f, false),
                               index::count_neighbours(built, query_table, max_dist, std::nullopt, false)});
        }
        return results;
    });
}

// Random queries plus queries exactly at search points (distance 0, and
// coordinates equal to split values).
std::vector<Point> queries_for(const std::vector<Point>& points, std::uint32_t seed) {
    std::vector<Point> queries = testing::random_cloud(400, seed);
    for (std::size_t i = 0; i < points.size() && i < 100; ++i) queries.push_back(points[i * 7 % points.size()]);
    return queries;
}

// Checks every kind's answers for `queries` against the oracle over `points`.
void expect_oracle_answers(const std::vector<Point>& points, const std::vector<Point>& queries, float max_dist,
                           std::uint32_t cells_per_radius, std::size_t k) {
    const float max_dist2 = max_dist * max_dist;
    const auto results = query_every_kind(points, queries, max_dist, cells_per_radius, k);
    for (const Results& r : results) {
        const bool exact = r.kind != "graph";
        SCOPED_TRACE(r.kind + " over " + std::to_string(points.size()) + " points");
        for (std::size_t row = 0; row < queries.size(); ++row) {
            const Point& q = queries[row];
            const auto expected = testing::oracle_sorted_d2(points, q, max_dist);
            const float total = r.counts(row, 0);
            std::set<std::int32_t> seen;
            std::size_t filled = 0;
            for (std::size_t i = 0; i < k; ++i) {
                const std::int32_t found = r.knn.indices(row, i);
                const float distance = r.knn.distances(row, i);
                if (found == -1) {
                    ASSERT_EQ(distance, -1.0f) << "row " << row;
                    continue;
                }
                ASSERT_EQ(filled, i) << "row " << row << ": a neighbour after padding";
                ++filled;
                ASSERT_GE(found, 0);
                ASSERT_LT(static_cast<std::size_t>(found), points.size());
                ASSERT_TRUE(seen.insert(found).second) << "row " << row << ": row listed twice";
                const float d2 = index::squared_distance(q, points[found]);
                ASSERT_LT(d2, max_dist2);
                ASSERT_EQ(distance, std::sqrt(d2)) << "row " << row;
                if (i > 0) {
                    ASSERT_LE(r.knn.distances(row, i - 1), distance) << "row " << row;
                }
                if (exact || i == 0) {
                    ASSERT_EQ(d2, expected[i]) << "row " << row << " slot " << i;
                }
            }
            if (exact) {
                ASSERT_EQ(filled, std::min(k, expected.size())) << "row " << row;
                ASSERT_EQ(total, static_cast<float>(expected.size())) << "row " << row;
            } else {
                // The entry is exact, so a graph misses only when nothing is in reach.
                ASSERT_EQ(filled == 0, expected.empty()) << "row " << row;
                ASSERT_LE(total, static_cast<float>(expected.size())) << "row " << row;
                ASSERT_GE(total, static_cast<float>(filled)) << "row " << row;
            }
        }
    }
    // The exact kinds agree with one another to the bit.
    for (std::size_t kind = 1; kind < 3; ++kind) {
        ASSERT_EQ(0, std::memcmp(results[kind].knn.distances.data(), results[0].knn.distances.data(),
                                 results[0].knn.distances.size_bytes()))
            << results[kind].kind;
        ASSERT_EQ(0, std::memcmp(results[kind].counts.data(), results[0].counts.data(),
                                 results[0].counts.size_bytes()))
            << results[kind].kind;
    }
}

TEST(Exactness, EveryKindAgainstTheOracle) {
    for (const Setting& s : SETTINGS) {
        const auto points = testing::random_cloud(s.points, s.seed);
        expect_oracle_answers(points, queries_for(points, s.seed + 1000), s.max_dist, s.cells_per_radius, s.k);
    }
}

// Far from the origin the spacing of f32 coordinates nears the cell size, so
// the rounding of cell coordinates and cell boxes decides which cells a search
// reaches. Clouds of several extents moved there (each coordinate rounded to
// f32 on the way, as stored survey coordinates are), searched at radii from
// 1e-3 of their extent up, on every axis and on both sides of the origin.
TEST(Exactness, CloudsFarFromTheOrigin) {
    struct Case {
        Point shift;
        Point extent;
        float max_dist;
        std::uint32_t cells_per_radius;
    };
    const Case cases[] = {
        {{1e5f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.05f, 1},
        {{5e5f, 5e5f, 5e5f}, {1.0f, 1.0f, 1.0f}, 0.2f, 1},
        {{3e6f, 3e6f, 3e6f}, {4.0f, 0.5f, 0.5f}, 0.3f, 3},
        {{-2e6f, 3e6f, 1e6f}, {20.0f, 0.5f, 0.5f}, 0.25f, 2},
        {{6.4e5f, 2.2e5f, 300.0f}, {50.0f, 50.0f, 2.0f}, 0.5f, 1},
        {{-3e7f, 3e7f, -3e7f}, {1000.0f, 4.0f, 4.0f}, 2.0f, 1},
        {{1e7f, -1e7f, 1e7f}, {1000.0f, 2.0f, 2.0f}, 1.0f, 3},
        {{1e8f, 1e8f, -1e8f}, {1e4f, 40.0f, 40.0f}, 10.0f, 1},
        {{-1e8f, 5e7f, 1e8f}, {1e5f, 400.0f, 400.0f}, 100.0f, 2},
    };
    auto place = [](std::vector<Point> cloud, const Case& c) {
        for (Point& p : cloud)
            p = {p.x * c.extent.x + c.shift.x, p.y * c.extent.y + c.shift.y, p.z * c.extent.z + c.shift.z};
        return cloud;
    };
    for (const Case& c : cases) {
        const std::vector<Point> points = place(testing::random_cloud(6000, 41), c);
        std::vector<Point> queries = place(testing::random_cloud(300, 42), c);
        for (std::size_t i = 0; i < 200; ++i) queries.push_back(points[i * 29 % points.size()]);
        SCOPED_TRACE("shift " + std::to_string(c.shift.x) + " radius " + std::to_string(c.max_dist));
        expect_oracle_answers(points, queries, c.max_dist, c.cells_per_radius, 8);
    }
}

// Cell coordinates saturate at the i32 limits, so the edge cells of an axis
// hold every coordinate beyond them; a single point far out is found at its
// own coordinates, and so are its neighbours across the saturation boundary.
TEST(Exactness, PointsWhoseCellCoordinatesSaturate) {
    using testing::INF;
    struct Case {
        std::vector<Point> points;
        float max_dist;
    };
    const Case cases[] = {
        {{{3e7f, 0.0f, 0.0f}}, 0.3f},
        {{{3580500.25f, 3580794.0f, 3551532.5f}}, 0.3f},
        {{{3e9f, 0.0f, 0.0f}, {3e9f, 0.0f, 0.0f}, {-3e9f, 1.0f, 0.0f}, {2.1e9f, 0.0f, 0.0f}}, 1.0f},
        {{{1e30f, 1e30f, 0.0f}, {1e30f, 1e30f, 0.0f}, {-1e30f, 0.0f, 0.0f}, {0.1f, 0.2f, 0.3f}}, 0.5f},
        {{{2147483520.0f, 0.0f, 0.0f}, {2147483648.0f, 0.0f, 0.0f}, {2147483904.0f, 0.0f, 0.0f}}, 300.0f},
        {{{INF, 0.0f, 0.0f}, {-INF, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, {1e38f, 0.0f, 0.0f}}, 1.0f},
    };
    for (const Case& c : cases) {
        std::vector<Point> queries;
        for (const Point& p : c.points)
            if (std::isfinite(p.x)) queries.push_back(p);
        queries.push_back({0.0f, 0.0f, 0.0f});
        queries.push_back({2147483648.0f, 0.0f, 0.0f});
        SCOPED_TRACE("first point " + std::to_string(c.points[0].x));
        expect_oracle_answers(c.points, queries, c.max_dist, 1, 4);
    }
}

TEST(Exactness, NoSearchPointsAnswerEmptyRows) {
    const auto queries = testing::random_cloud(10, 31);
    const auto results = query_every_kind({}, queries, 0.5f, 1, 3);
    ASSERT_EQ(results.size(), 4u);
    for (const Results& r : results) {
        for (std::size_t row = 0; row < queries.size(); ++row) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(r.knn.indices(row, i), -1) << r.kind;
                EXPECT_EQ(r.knn.distances(row, i), -1.0f) << r.kind;
            }
            EXPECT_EQ(r.counts(row, 0), 0.0f) << r.kind;
        }
    }
}

}  // namespace
}  // namespace kesra
