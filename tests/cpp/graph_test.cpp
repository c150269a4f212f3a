/*
 * Checks the k-nearest-neighbour graph index: how build fills each point's fixed-width adjacency
 * row, how search walks that graph into a collector, and the pop order of the candidate queue. The
 * helpers build every graph on a four-worker pool. Adjacency rows and collector results hold
 * internal positions, so the helpers map them back to caller rows through grid.original_indices.
 * Several search tests reuse one GraphScratch across calls, so its epoch and visited stamps carry
 * from search to search, and the tests check how those stamps advance, wrap and get resized.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "index/graph.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra {
namespace {

using index::KnnCollector;
using index::KnnGraph;
using index::NO_NEIGHBOUR;
using index::Point;
using index::PointTable;

KnnGraph build_graph(const std::vector<Point>& points, float max_dist, std::size_t degree) {
    platform::WorkerPool pool(4);
    return pool.run([&] { return KnnGraph::build(PointTable::of(points), max_dist, 1, 8, degree); });
}

// Row p of the graph, up to its first empty slot, as caller rows.
std::vector<std::uint32_t> row_of_input(const KnnGraph& graph, std::uint32_t input_row) {
    const auto& grid = graph.entry_index.grid;
    // Looks up the position whose original index is input_row; the adjacency is indexed by
    // position, so that row starts at p * degree.
    std::uint32_t p = static_cast<std::uint32_t>(
        std::find(grid.original_indices.begin(), grid.original_indices.end(), input_row) -
        grid.original_indices.begin());
    std::vector<std::uint32_t> rows;
    for (std::size_t s = 0; s < graph.degree; ++s) {
        std::uint32_t q = graph.adjacency[p * graph.degree + s];
        // Rows are filled nearest first and padded with NO_NEIGHBOUR, so the first empty slot ends
        // the list.
        if (q == NO_NEIGHBOUR) break;
        rows.push_back(grid.original_indices[q]);
    }
    return rows;
}

// The caller rows and squared distances a KnnCollector holds after one search.
std::vector<std::pair<float, std::uint32_t>> knn(const KnnGraph& graph, const Point& q, std::size_t k,
                                                 float max_dist, index::GraphScratch& scratch) {
    KnnCollector collector(k, max_dist, 0.0f);
    graph.search(q, collector, scratch);
    std::vector<std::pair<float, std::uint32_t>> found;
    // sorted() yields candidates nearest first; each position is mapped back to its caller row so
    // expectations can name input points.
    for (const auto& c : collector.sorted())
        found.push_back({c.dist2, graph.entry_index.grid.original_indices[c.position]});
    return found;
}

// Returns the CountCollector's total over the points the search reaches within max_dist; it is a
// float, so the tests compare it with values such as 3.0f.
float count(const KnnGraph& graph, const Point& q, float max_dist, index::GraphScratch& scratch) {
    index::CountCollector collector(max_dist, std::nullopt);
    graph.search(q, collector, scratch);
    return collector.total();
}

TEST(KnnGraphBuild, RowsOfSmallFixtures) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        std::size_t graph_degree;
        std::vector<std::vector<std::uint32_t>> rows;  // per input row, nearest first
    };
    // With points at x 0, 0.5 and 0.7, the nearest other point of row 0 is row 1 (0.5 away), of
    // row 1 is row 2 (0.2) and of row 2 is row 1 (0.2). The point at x 5 is beyond radius 1 from
    // all the others, so its row stays empty. The two points exactly 1.0 apart do not list each
    // other.
    const Case cases[] = {
        {"one point", {{0, 0, 0}}, 4, {{}}},
        {"degree 0 acts as 1", {{0, 0, 0}, {0.5f, 0, 0}, {0.7f, 0, 0}}, 0, {{1}, {2}, {1}}},
        {"fewer neighbours than degree",
         {{0, 0, 0}, {0.5f, 0, 0}, {0.9f, 0, 0}, {5, 0, 0}},
         3,
         {{1, 2}, {2, 0}, {1, 0}, {}}},
        {"radius is exclusive", {{0, 0, 0}, {1, 0, 0}}, 2, {{}, {}}},
    };
    for (const Case& c : cases) {
        KnnGraph graph = build_graph(c.points, 1.0f, c.graph_degree);
        EXPECT_EQ(graph.degree, std::max<std::size_t>(c.graph_degree, 1)) << c.name;
        // The adjacency is a flat array of degree slots per point, with slots kept even for points
        // that have no neighbours.
        ASSERT_EQ(graph.adjacency.size(), c.points.size() * graph.degree) << c.name;
        for (std::uint32_t r = 0; r < c.points.size(); ++r)
            EXPECT_EQ(row_of_input(graph, r), c.rows[r]) << c.name << " row " << r;
    }
}

TEST(KnnGraphBuild, CoincidentPointsListEachOtherNeverThemselves) {
    // Three coincident points are at distance 0 from one another; each row must hold the other
    // two, and with degree 5 slots 2 to 4 stay NO_NEIGHBOUR.
    for (std::size_t degree : {2u, 5u}) {
        std::vector<Point> points(3, Point{0.3f, 0.3f, 0.3f});
        KnnGraph graph = build_graph(points, 1.0f, degree);
        for (std::uint32_t p = 0; p < 3; ++p) {
            std::set<std::uint32_t> row;
            for (std::size_t s = 0; s < degree; ++s) {
                std::uint32_t q = graph.adjacency[p * degree + s];
                if (s < 2) {
                    EXPECT_NE(q, p);
                    row.insert(q);
                } else {
                    EXPECT_EQ(q, NO_NEIGHBOUR);
                }
            }
            // A set of size 2 proves the two listed positions differ, so no neighbour is listed
            // twice.
            EXPECT_EQ(row.size(), 2u);
        }
    }
}

TEST(KnnGraphBuild, RowsHoldTheNearestOthersWithinTheRadius) {
    // More than one build task of rows, duplicates included.
    auto points = testing::random_cloud(1500, 11);
    const float max_dist = 0.12f;
    const std::size_t degree = 6;
    KnnGraph graph = build_graph(points, max_dist, degree);
    const auto& grid = graph.entry_index.grid;
    ASSERT_EQ(graph.adjacency.size(), points.size() * degree);
    for (std::uint32_t p = 0; p < grid.points.size(); ++p) {
        // The oracle's distances from point p to every other point, self removed by row.
        std::vector<float> others;
        for (std::uint32_t q = 0; q < grid.points.size(); ++q) {
            float d2 = index::squared_distance(grid.points[p], grid.points[q]);
            if (q != p && d2 < max_dist * max_dist) others.push_back(d2);
        }
        std::sort(others.begin(), others.end());
        // Only m slots can be filled: the degree, or fewer when the radius holds fewer other
        // points.
        const std::size_t m = std::min(degree, others.size());
        std::set<std::uint32_t> seen;
        for (std::size_t s = 0; s < degree; ++s) {
            const std::uint32_t q = graph.adjacency[p * degree + s];
            if (s >= m) {
                ASSERT_EQ(q, NO_NEIGHBOUR) << p;
                continue;
            }
            ASSERT_LT(q, grid.points.size());
            ASSERT_NE(q, p);
            // insert returns false for a position already seen, which would mean a neighbour is
            // listed twice.
            ASSERT_TRUE(seen.insert(q).second);
            // Slots are compared by distance, not by position, so points at equal distances may
            // appear in either order.
            ASSERT_EQ(index::squared_distance(grid.points[p], grid.points[q]), others[s]) << p << " slot " << s;
        }
    }
}

TEST(KnnGraphSearch, NoPointsTouchesNothing) {
    // With no points, the search must not ask the collector for a bound, size the stamp list or
    // advance the epoch.
    KnnGraph graph = build_graph({}, 1.0f, 4);
    EXPECT_TRUE(graph.adjacency.empty());
    index::GraphScratch scratch;
    testing::RecordingCollector collector;
    graph.search({0, 0, 0}, collector, scratch);
    EXPECT_EQ(collector.bound_calls, 0u);
    EXPECT_TRUE(collector.offers.empty());
    EXPECT_TRUE(scratch.visited.empty());
    EXPECT_EQ(scratch.epoch, 0u);
}

TEST(KnnGraphSearch, OnePointIsTheEntry) {
    KnnGraph graph = build_graph({{0, 0, 0}}, 1.0f, 4);
    index::GraphScratch scratch;
    // The query at x 0.5 is 0.5 from the only point, so that point is found with squared distance
    // 0.25 under caller row 0.
    EXPECT_EQ(knn(graph, {0.5f, 0, 0}, 3, 1.0f, scratch), (std::vector<std::pair<float, std::uint32_t>>{{0.25f, 0}}));
    EXPECT_EQ(count(graph, {0.5f, 0, 0}, 1.0f, scratch), 1.0f);
    // Each of the two searches that reached the entry advanced the epoch by one, from 0 to 2.
    EXPECT_EQ(scratch.epoch, 2u);
    // No entry within the radius: nothing found, the scratch left as it was.
    EXPECT_TRUE(knn(graph, {2, 0, 0}, 3, 1.0f, scratch).empty());
    EXPECT_EQ(count(graph, {2, 0, 0}, 1.0f, scratch), 0.0f);
    EXPECT_EQ(scratch.epoch, 2u);
}

TEST(KnnGraphSearch, OnlyTheEntrysGroupIsReached) {
    // Two groups more than the radius apart, both within the query's radius.
    const std::vector<Point> points = {{0, 0, 0},     {0.05f, 0, 0}, {0.1f, 0, 0},
                                       {1.84f, 0, 0}, {1.86f, 0, 0}, {1.88f, 0, 0}};
    KnnGraph graph = build_graph(points, 1.0f, 4);
    index::GraphScratch scratch;
    // The groups are 1.74 apart, beyond radius 1, so no edge joins them. The query at x 0.9 lies
    // 0.8 to 0.9 from the first group and 0.94 to 0.98 from the second. Only the first group's
    // rows come back, which shows the search follows edges instead of scanning all points.
    auto found = knn(graph, {0.9f, 0, 0}, 6, 1.0f, scratch);
    std::set<std::uint32_t> rows;
    for (auto& f : found) rows.insert(f.second);
    EXPECT_EQ(rows, (std::set<std::uint32_t>{0, 1, 2}));
    // The count collector reaches the same three points, not all six.
    EXPECT_EQ(count(graph, {0.9f, 0, 0}, 1.0f, scratch), 3.0f);
}

TEST(KnnGraphSearch, NearestOneIsExact) {
    auto points = testing::random_cloud(3000, 12);
    KnnGraph graph = build_graph(points, 0.1f, 4);
    index::GraphScratch scratch;
    for (const Point& q : testing::random_cloud(300, 13)) {
        // The oracle gives the sorted squared distances within the radius. With k 1 the graph must
        // return exactly the smallest, and nothing when no point lies within 0.1.
        auto expected = testing::oracle_sorted_d2(points, q, 0.1f);
        auto found = knn(graph, q, 1, 0.1f, scratch);
        if (expected.empty()) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].first, expected[0]);
            // Recomputing the distance from the caller row checks that the returned row maps back
            // to a point at that distance.
            EXPECT_EQ(index::squared_distance(q, points[found[0].second]), expected[0]);
        }
    }
}

TEST(KnnGraphSearch, StampsAreClearedWhenTheEpochRunsOut) {
    auto points = testing::random_cloud(200, 14);
    KnnGraph graph = build_graph(points, 0.3f, 8);
    const Point q{0.5f, 0.5f, 0.5f};
    index::GraphScratch fresh;
    const float expected = count(graph, q, 0.3f, fresh);
    // A count above five means the search goes past its entry, so stale stamps would change the
    // total.
    ASSERT_GT(expected, 5.0f);

    // Stale stamps equal to the stamp that follows the wrap: unless they are
    // cleared, every point looks reached already.
    index::GraphScratch worn;
    worn.visited.assign(points.size(), 1);
    worn.epoch = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(count(graph, q, 0.3f, worn), expected);
    // After the epoch wraps from the uint32 maximum it restarts at 1; the matching count shows the
    // old stamps no longer count as visited.
    EXPECT_EQ(worn.epoch, 1u);

    // A stamp list of another length is replaced.
    index::GraphScratch mismatched;
    // Seven stamps for 200 points with epoch 5: the search replaces the list with one stamp per
    // point and restarts the epoch at 1.
    mismatched.visited.assign(7, 5);
    mismatched.epoch = 5;
    EXPECT_EQ(count(graph, q, 0.3f, mismatched), expected);
    EXPECT_EQ(mismatched.epoch, 1u);
    EXPECT_EQ(mismatched.visited.size(), points.size());
}

TEST(KnnGraphSearch, BrokenAdjacencyIsAnInternalFailure) {
    const std::vector<Point> points = {{0, 0, 0}, {0.1f, 0, 0}, {0.2f, 0, 0}};
    struct Case {
        const char* name;
        std::size_t degree;
        std::vector<std::uint32_t> adjacency;
    };
    const Case cases[] = {
        {"position beyond the points", 2, {1, 3, 0, 2, 1, 0}},
        {"rows missing", 2, {1, 2, 0, 2}},
        {"degree 0", 0, {}},
    };
    for (const Case& c : cases) {
        // Each case starts from a sound degree-2 build of the three points, then overwrites degree
        // and adjacency. "rows missing" has 4 slots where 3 points × degree 2 needs 6, and the
        // first case holds position 3 although positions run 0 to 2.
        KnnGraph graph = build_graph(points, 1.0f, 2);
        graph.degree = c.degree;
        graph.adjacency = c.adjacency;
        index::GraphScratch scratch;
        index::CountCollector collector(1.0f, std::nullopt);
        EXPECT_THROW(graph.search({0, 0, 0}, collector, scratch), InternalFailure) << c.name;
    }
}

TEST(CandidateQueue, PopsInTotalOrder) {
    index::CandidateQueue queue;
    // The values include a repeated 1.0, infinity, a negative value and both signed zeros.
    const float values[] = {3.0f, -0.0f, 0.0f, 1.0f, INFINITY, 2.0f, 0.5f, 1.0f, -1.0f};
    for (std::uint32_t i = 0; i < std::size(values); ++i) queue.push({values[i], i});
    std::vector<float> popped;
    while (!queue.empty()) popped.push_back(queue.pop().dist2);
    const std::vector<float> expected = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 1.0f, 2.0f, 3.0f, INFINITY};
    ASSERT_EQ(popped.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(popped[i], expected[i]);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately to show
        // that -0.0 pops before 0.0.
        EXPECT_EQ(std::signbit(popped[i]), std::signbit(expected[i])) << i;
    }
}

}  // namespace
}  // namespace kesra
