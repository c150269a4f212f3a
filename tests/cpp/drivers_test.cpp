// The query drivers: table shapes and padding, work items and per-split state,
// independence from the worker count and the query table's layout, weighted
// counts against the oracle, and internal failures raised on workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "index/drivers.hpp"
#include "index/non_finite_rows.hpp"
#include "index/voxel.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra::index {
namespace {

using platform::WorkerPool;

// An index whose "search" records which worker-side split handled each query
// row (the row number is the query's x) and offers one candidate at distance
// row / 1000 with the row as position. It fails on `fail_row`, if set.
struct ProbeIndex {
    struct Scratch {
        inline static std::atomic<int> made{0};
        int split = made.fetch_add(1);
    };

    mutable std::vector<int> split_of_row;
    mutable std::atomic<std::size_t> searches{0};
    std::optional<std::size_t> fail_row;

    std::vector<std::uint32_t> rows_by_position;

    explicit ProbeIndex(std::size_t rows) : split_of_row(rows, -1), rows_by_position(rows) {
        for (std::size_t p = 0; p < rows; ++p) rows_by_position[p] = static_cast<std::uint32_t>(p);
    }

    template <Collector C>
    void search(const Point& q, C& collector, Scratch& scratch) const {
        const auto row = static_cast<std::size_t>(q.x);
        ensure(!fail_row || row != *fail_row, "probe failure");
        ++searches;
        split_of_row[row] = scratch.split;  // each row belongs to exactly one item
        collector.offer(static_cast<float>(row) / 1000.0f, static_cast<std::uint32_t>(row));
    }
};
std::size_t num_points(const ProbeIndex& probe) { return probe.rows_by_position.size(); }
std::span<const std::uint32_t> original_indices(const ProbeIndex& probe) { return probe.rows_by_position; }
static_assert(NeighbourIndex<ProbeIndex>);

std::vector<Point> numbered_queries(std::size_t rows) {
    std::vector<Point> queries(rows);
    for (std::size_t r = 0; r < rows; ++r) queries[r] = {static_cast<float>(r), 0.0f, 0.0f};
    return queries;
}

std::vector<std::uint32_t> identity(std::size_t n) {
    std::vector<std::uint32_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
    return rows;
}

template <class T>
bool same_bytes(const platform::Table<T>& a, const platform::Table<T>& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

TEST(Drivers, EmptyShapesNeedNoSearch) {
    struct Case {
        std::size_t rows;
        std::size_t k;
    };
    WorkerPool pool(2);
    for (Case tc : {Case{0, 3}, Case{0, 0}, Case{5, 0}}) {
        for (bool progress : {false, true}) {
            ProbeIndex probe(tc.rows);
            auto queries = numbered_queries(tc.rows);
            auto original = identity(tc.rows);
            auto knn = pool.run([&] {
                return find_neighbours(probe, original, PointTable::of(queries), tc.k, 1.0f, 0.0f, progress);
            });
            EXPECT_EQ(knn.indices.rows(), tc.rows);
            EXPECT_EQ(knn.indices.cols(), tc.k);
            EXPECT_EQ(knn.distances.rows(), tc.rows);
            EXPECT_EQ(knn.distances.cols(), tc.k);
            EXPECT_EQ(probe.searches.load(), 0u);
            if (tc.rows == 0) {
                auto totals = pool.run(
                    [&] { return count_neighbours(probe, PointTable::of(queries), 1.0f, std::nullopt, progress); });
                EXPECT_EQ(totals.rows(), 0u);
                EXPECT_EQ(totals.cols(), 1u);
                EXPECT_EQ(probe.searches.load(), 0u);
            }
        }
    }
}

TEST(Drivers, WorkItemsAreWholeRunsOf256RowsWithOneStatePerSplit) {
    const std::size_t rows = 1000;
    const auto queries = numbered_queries(rows);
    const auto original = identity(rows);
    for (std::size_t workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        ProbeIndex probe(rows);
        auto knn = pool.run(
            [&] { return find_neighbours(probe, original, PointTable::of(queries), 2, 2.0f, 0.0f, false); });
        EXPECT_EQ(probe.searches.load(), rows);
        // Every split's rows form one run that starts and ends on item boundaries.
        std::map<int, std::pair<std::size_t, std::size_t>> runs;  // split → (first row, row count)
        for (std::size_t r = 0; r < rows; ++r) {
            const int split = probe.split_of_row[r];
            ASSERT_GE(split, 0) << "row " << r << " never searched";
            auto [it, fresh] = runs.try_emplace(split, r, 0);
            ASSERT_EQ(it->second.first + it->second.second, r) << "split " << split << " is not one run";
            ++it->second.second;
        }
        for (const auto& [split, run] : runs) {
            const std::size_t end = run.first + run.second;
            EXPECT_EQ(run.first % QUERY_CHUNK_ROWS, 0u) << "split " << split;
            EXPECT_TRUE(end % QUERY_CHUNK_ROWS == 0 || end == rows) << "split " << split << " ends at " << end;
        }
        // The collector is reset before every row: each row holds only its own candidate.
        for (std::size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(knn.indices(r, 0), static_cast<std::int32_t>(r));
            ASSERT_EQ(knn.indices(r, 1), -1);
            ASSERT_EQ(knn.distances(r, 1), -1.0f);
        }
    }
}

struct Cloud {
    std::vector<Point> points = testing::random_cloud(4000, 41);
    std::vector<Point> queries = testing::random_cloud(3000, 42, 1.1f);
    float max_dist = 0.07f;
};

struct Answers {
    KnnTables knn;
    KnnTables knn_early;
    platform::Table<float> counts;
    platform::Table<float> weighted;
};

Answers answer(const VoxelGrid& grid, const PointTable& queries, float max_dist, std::size_t workers) {
    WorkerPool pool(workers);
    return pool.run([&] {
        return Answers{find_neighbours(grid, grid.original_indices, queries, 10, max_dist, 0.0f, false),
                       find_neighbours(grid, grid.original_indices, queries, 4, max_dist, 0.03f, false),
                       count_neighbours(grid, queries, max_dist, std::nullopt, false),
                       count_neighbours(grid, queries, max_dist, 2.5f, false)};
    });
}

void expect_same(const Answers& a, const Answers& b) {
    EXPECT_TRUE(same_bytes(a.knn.indices, b.knn.indices));
    EXPECT_TRUE(same_bytes(a.knn.distances, b.knn.distances));
    EXPECT_TRUE(same_bytes(a.knn_early.indices, b.knn_early.indices));
    EXPECT_TRUE(same_bytes(a.knn_early.distances, b.knn_early.distances));
    EXPECT_TRUE(same_bytes(a.counts, b.counts));
    EXPECT_TRUE(same_bytes(a.weighted, b.weighted));
}

TEST(Drivers, ResultsDoNotDependOnTheWorkerCount) {
    Cloud cloud;
    WorkerPool build_pool(4);
    auto grid = build_pool.run([&] { return VoxelGrid::build(PointTable::of(cloud.points), cloud.max_dist, 2); });
    const Answers one = answer(grid, PointTable::of(cloud.queries), cloud.max_dist, 1);
    for (std::size_t workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        expect_same(answer(grid, PointTable::of(cloud.queries), cloud.max_dist, workers), one);
    }
}

TEST(Drivers, StridedQueryTablesMatchTheirContiguousCopy) {
    Cloud cloud;
    const std::size_t q = cloud.queries.size();
    auto grid = VoxelGrid::build(PointTable::of(cloud.points), cloud.max_dist, 1);
    const Answers expected = answer(grid, PointTable::of(cloud.queries), cloud.max_dist, 3);

    // Every other row of a wider buffer: rows of five floats, the query in the
    // middle three, the other rows filled with junk.
    std::vector<float> wide(2 * q * 5, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t r = 0; r < q; ++r) {
        wide[2 * r * 5 + 1] = cloud.queries[r].x;
        wide[2 * r * 5 + 2] = cloud.queries[r].y;
        wide[2 * r * 5 + 3] = cloud.queries[r].z;
    }
    const auto* wide_base = reinterpret_cast<const std::byte*>(wide.data());
    const PointTable every_other{wide_base + sizeof(float), q, 10 * sizeof(float), sizeof(float)};

    // The rows stored in reverse and read backwards (a flipped view).
    std::vector<Point> reversed(cloud.queries.rbegin(), cloud.queries.rend());
    const PointTable flipped{reinterpret_cast<const std::byte*>(reversed.data() + (q - 1)), q,
                             -static_cast<std::ptrdiff_t>(sizeof(Point)), sizeof(float)};

    // Column-major storage: each coordinate in its own run.
    std::vector<float> columns(3 * q);
    for (std::size_t r = 0; r < q; ++r) {
        columns[r] = cloud.queries[r].x;
        columns[q + r] = cloud.queries[r].y;
        columns[2 * q + r] = cloud.queries[r].z;
    }
    const PointTable column_major{reinterpret_cast<const std::byte*>(columns.data()), q, sizeof(float),
                                  static_cast<std::ptrdiff_t>(q * sizeof(float))};

    for (const auto& [name, view] : {std::pair{"every other row", every_other}, std::pair{"flipped", flipped},
                                     std::pair{"column-major", column_major}}) {
        SCOPED_TRACE(name);
        expect_same(answer(grid, view, cloud.max_dist, 3), expected);
    }
}

// The oracle sums in another order than the walk, so random clouds are compared
// within the rounding of a float sum; the dyadic layout below is exact in any order.
TEST(Drivers, WeightedCountsMatchTheOracle) {
    Cloud cloud;
    auto grid = VoxelGrid::build(PointTable::of(cloud.points), cloud.max_dist, 1);
    const float max_dist2 = cloud.max_dist * cloud.max_dist;
    const float inv = 1.0f / cloud.max_dist;
    for (std::optional<float> p : {std::optional<float>{0.0f}, std::optional<float>{1.0f}, std::optional<float>{2.5f}}) {
        SCOPED_TRACE(*p);
        auto totals = count_neighbours(grid, PointTable::of(cloud.queries), cloud.max_dist, p, false);
        for (std::size_t r = 0; r < cloud.queries.size(); ++r) {
            double expected = 0.0;
            std::size_t n = 0;
            for (const Point& point : cloud.points) {
                const float d2 = squared_distance(cloud.queries[r], point);
                if (!(d2 < max_dist2)) continue;
                const float w = 1.0f - std::sqrt(d2) * inv;
                expected += *p == 1.0f ? w : ::powf(w, *p);
                ++n;
            }
            if (*p == 0.0f) {
                ASSERT_EQ(totals(r, 0), static_cast<float>(n)) << "row " << r;
            } else {
                ASSERT_NEAR(totals(r, 0), expected, static_cast<double>(n) * 0x1p-23 * (expected + 1.0)) << "row " << r;
            }
        }
    }

    // Points at distances 0, 1/4, 1/2 and 3/4 of a radius of 1: every weight
    // and every partial sum is exact.
    const std::vector<Point> dyadic = {{0, 0, 0}, {0.25f, 0, 0}, {0, -0.5f, 0}, {0, 0, 0.75f}, {1, 0, 0}};
    auto small = VoxelGrid::build(PointTable::of(dyadic), 1.0f, 2);
    const std::vector<Point> origin = {{0, 0, 0}};
    struct Case {
        std::optional<float> p;
        float total;
    };
    for (Case tc : {Case{std::nullopt, 4.0f}, Case{0.0f, 4.0f}, Case{1.0f, 2.5f}, Case{2.0f, 1.875f}}) {
        EXPECT_EQ(count_neighbours(small, PointTable::of(origin), 1.0f, tc.p, false)(0, 0), tc.total)
            << (tc.p ? *tc.p : -1.0f);
    }
}

TEST(Drivers, InternalFailureOnAWorkerReachesTheCaller) {
    Cloud cloud;
    WorkerPool pool(4);
    auto grid = pool.run([&] { return VoxelGrid::build(PointTable::of(cloud.points), cloud.max_dist, 1); });
    const PointTable queries = PointTable::of(cloud.queries);

    // A record with a short `original_indices` breaks the row write.
    std::vector<std::uint32_t> short_rows(grid.original_indices.begin(), grid.original_indices.begin() + 10);
    EXPECT_THROW(pool.run([&] { return find_neighbours(grid, short_rows, queries, 5, cloud.max_dist, 0.0f, true); }),
                 InternalFailure);

    // A cell range beyond the points breaks the search.
    VoxelGrid broken = pool.run([&] { return VoxelGrid::build(PointTable::of(cloud.points), cloud.max_dist, 1); });
    broken.cell_starts.back() += 1;
    EXPECT_THROW(pool.run([&] { return count_neighbours(broken, queries, cloud.max_dist, 1.0f, false); }),
                 InternalFailure);

    // A failure in a late item, most likely run by a pool worker rather than the caller.
    ProbeIndex probe(4000);
    probe.fail_row = 3999;
    const auto numbered = numbered_queries(4000);
    const auto original = identity(4000);
    EXPECT_THROW(pool.run([&] {
                     return find_neighbours(probe, original, PointTable::of(numbered), 1, 1.0f, 0.0f, false);
                 }),
                 InternalFailure);
}

// A caller's table read by the drivers: a row that is not finite where it is
// read ends the call naming that row, whatever a scan before the call saw; the
// core's own tables take any bits.
TEST(Drivers, ANonFiniteRowOfACallersTableEndsTheCallNamingIt) {
    Cloud cloud;
    WorkerPool pool(4);
    auto grid = pool.run([&] { return VoxelGrid::build(PointTable::of(cloud.points), cloud.max_dist, 1); });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<std::pair<std::size_t, Point>> written;  // rows replaced before the call
        NonFiniteRow expected;                                // the only row the call may name
    };
    const Case cases[] = {
        {{{0, {nan, 0.5f, 0.5f}}}, {0, true}},
        {{{2999, {0.5f, -inf, 0.5f}}}, {2999, false}},
        {{{1700, {0.5f, 0.5f, -nan}}}, {1700, true}},
    };
    for (const Case& tc : cases) {
        std::vector<Point> queries = cloud.queries;
        for (const auto& [row, point] : tc.written) queries[row] = point;
        PointTable table = PointTable::of(queries);
        table.refuse_non_finite = true;
        const auto named = [&](auto&& call) -> std::optional<NonFiniteRow> {
            try {
                pool.run(call);
            } catch (const NonFiniteInput& input) {
                return input.found();
            }
            return std::nullopt;
        };
        const auto& original = grid.original_indices;
        EXPECT_EQ(named([&] { (void)find_neighbours(grid, original, table, 5, cloud.max_dist, 0.0f, false); }),
                  tc.expected);
        EXPECT_EQ(named([&] { (void)count_neighbours(grid, table, cloud.max_dist, std::nullopt, false); }),
                  tc.expected);
        EXPECT_EQ(named([&] { (void)count_neighbours(grid, table, cloud.max_dist, 2.0f, false); }), tc.expected);
        table.refuse_non_finite = false;
        EXPECT_EQ(named([&] { (void)count_neighbours(grid, table, cloud.max_dist, std::nullopt, false); }),
                  std::nullopt);
    }
}

}  // namespace
}  // namespace kesra::index
