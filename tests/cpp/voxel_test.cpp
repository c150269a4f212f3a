// VoxelGrid: the walk order, the cell rule, construction invariants and the
// cell walk's pruning and stopping, checked through a recording collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "index/voxel.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra::index {
namespace {

using testing::INF;
using testing::POS_NAN;
using testing::RecordingCollector;

VoxelGrid build_grid(const std::vector<Point>& points, float max_dist, std::uint32_t cells_per_radius) {
    return VoxelGrid::build(PointTable::of(points), max_dist, cells_per_radius);
}

// The rows of the search table a k-nearest search keeps, nearest first.
std::vector<std::int32_t> knn_rows(const VoxelGrid& grid, const Point& q, std::size_t k, float max_dist,
                                   float epsilon) {
    KnnCollector collector(k, max_dist, epsilon);
    VoxelGrid::Scratch scratch;
    grid.search(q, collector, scratch);
    std::vector<std::int32_t> rows(k);
    std::vector<float> distances(k);
    collector.write_sorted(rows, distances, grid.original_indices);
    rows.erase(std::find(rows.begin(), rows.end(), -1), rows.end());
    return rows;
}

float count_within(const VoxelGrid& grid, const Point& q, float max_dist) {
    CountCollector collector(max_dist, std::nullopt);
    VoxelGrid::Scratch scratch;
    grid.search(q, collector, scratch);
    return collector.total();
}

std::int32_t gap_of(const CellKey& o) {
    auto axis = [](std::int32_t d) { return std::max(std::abs(d) - 1, 0) * std::max(std::abs(d) - 1, 0); };
    return axis(o.x) + axis(o.y) + axis(o.z);
}

TEST(NeighbourOffsets, RadiusOneKeepsGenerationOrder) {
    auto offsets = _neighbour_offsets(1);
    ASSERT_EQ(offsets.size(), 27u);
    EXPECT_EQ(offsets.front(), (CellKey{-1, -1, -1}));
    EXPECT_EQ(offsets[1], (CellKey{-1, -1, 0}));
    EXPECT_EQ(offsets[3], (CellKey{-1, 0, -1}));
    EXPECT_EQ(offsets[13], (CellKey{0, 0, 0}));
    EXPECT_EQ(offsets.back(), (CellKey{1, 1, 1}));
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
}

TEST(NeighbourOffsets, RadiusTwoGroupsByCellGap) {
    auto offsets = _neighbour_offsets(2);
    ASSERT_EQ(offsets.size(), 125u);
    EXPECT_TRUE(std::equal(offsets.begin(), offsets.begin() + 27, _neighbour_offsets(1).begin()));
    EXPECT_EQ(offsets[13], (CellKey{0, 0, 0}));
    EXPECT_EQ(offsets[27], (CellKey{-2, -1, -1}));
    EXPECT_EQ(offsets.back(), (CellKey{2, 2, 2}));

    // Groups of gap 0, 1, 2, 3 with 27, 54, 36 and 8 members, each in generation
    // order, which for these loops is ascending (x, y, z).
    const std::size_t sizes[] = {27, 54, 36, 8};
    std::size_t start = 0;
    for (std::int32_t gap = 0; gap < 4; ++gap) {
        auto first = offsets.begin() + static_cast<std::ptrdiff_t>(start);
        auto last = first + static_cast<std::ptrdiff_t>(sizes[gap]);
        EXPECT_TRUE(std::all_of(first, last, [gap](const CellKey& o) { return gap_of(o) == gap; })) << gap;
        EXPECT_TRUE(std::is_sorted(first, last)) << gap;
        start += sizes[gap];
    }
}

TEST(NeighbourOffsets, LargerRadiiHoldEveryOffsetOnceNearestGapFirst) {
    for (std::int32_t r : {3, 4}) {
        auto offsets = _neighbour_offsets(r);
        ASSERT_EQ(offsets.size(), static_cast<std::size_t>((2 * r + 1) * (2 * r + 1) * (2 * r + 1)));
        auto expected = offsets;
        std::sort(expected.begin(), expected.end(), [](const CellKey& a, const CellKey& b) {
            return std::tuple(gap_of(a), a) < std::tuple(gap_of(b), b);
        });
        EXPECT_EQ(offsets, expected) << "r=" << r;
        EXPECT_TRUE(std::all_of(offsets.begin(), offsets.end(), [r](const CellKey& o) {
            return std::abs(o.x) <= r && std::abs(o.y) <= r && std::abs(o.z) <= r;
        }));
    }
}

TEST(CellCoordinates, FloorWithSaturation) {
    struct Case {
        float x;
        std::int32_t cell;
    };
    const Case cases[] = {
        {1.0f, 1},
        {0.5f, 0},
        {-0.0f, 0},
        {-0.5f, -1},
        {-1.0f, -1},
        {3.0e9f, INT32_MAX},
        {INF, INT32_MAX},
        {2147483520.0f, 2147483520},  // the largest float below 2^31 converts exactly
        {2147483648.0f, INT32_MAX},
        {-2147483648.0f, INT32_MIN},
        {-3.0e9f, INT32_MIN},
        {-INF, INT32_MIN},
        {POS_NAN, 0},
    };
    // One cell of edge 1.0: max_dist 1.0 and one cell per radius.
    std::vector<Point> points;
    for (const Case& tc : cases) {
        EXPECT_EQ(cell_coordinates({tc.x, tc.x, 0.25f}, 1.0f), (CellKey{tc.cell, tc.cell, 0})) << tc.x;
        points.push_back({tc.x, 0.0f, 0.0f});
    }
    VoxelGrid grid = build_grid(points, 1.0f, 1);
    ASSERT_EQ(grid.inv_cell_size, 1.0f);
    for (std::uint32_t p = 0; p < grid.points.size(); ++p) {
        std::uint32_t row = grid.original_indices[p];
        auto cell = std::upper_bound(grid.cell_starts.begin(), grid.cell_starts.end(), p) - grid.cell_starts.begin() - 1;
        EXPECT_EQ(grid.cell_coords[static_cast<std::size_t>(cell)].x, cases[row].cell) << cases[row].x;
    }
}

TEST(CellCoordinates, MultiplyByTheStoredReciprocal) {
    // cell_size = max_dist / r, inv_cell_size = 1 / cell_size (not r / max_dist),
    // and a point's cell is floor(x × inv_cell_size), never x / cell_size.
    const float max_dist = 1.0f;
    const std::uint32_t r = 7;
    const float cell_size = max_dist / 7.0f;
    const float inv = 1.0f / cell_size;
    ASSERT_NE(inv, 7.0f / max_dist);
    std::optional<float> telling;
    for (int i = 1; i < 100000 && !telling; ++i) {
        float x = static_cast<float>(i) * 0.0001f;
        if (std::floor(x * inv) != std::floor(x / cell_size)) telling = x;
    }
    ASSERT_TRUE(telling) << "no coordinate tells the two rules apart";
    VoxelGrid grid = build_grid({{*telling, 0.0f, 0.0f}}, max_dist, r);
    EXPECT_EQ(grid.cell_size, cell_size);
    EXPECT_EQ(grid.inv_cell_size, inv);
    EXPECT_EQ(grid.cell_coords[0].x, static_cast<std::int32_t>(std::floor(*telling * inv)));
}

TEST(BoxDistance, GapPerAxisOutsideTheCellOnly) {
    const float cell = 0.5f;
    EXPECT_EQ(box_distance({0, 0, 0}, {0.25f, 0.0f, 0.5f}, cell), 0.0f);  // inside, edges included
    EXPECT_EQ(box_distance({1, 0, 0}, {0.25f, 0.25f, 0.25f}, cell), 0.0625f);
    EXPECT_EQ(box_distance({-1, 0, 0}, {0.25f, 0.25f, 0.25f}, cell), 0.0625f);
    EXPECT_EQ(box_distance({2, -2, 0}, {0.0f, 0.0f, 0.0f}, cell), 1.0f + 0.25f);
    EXPECT_EQ(box_distance({5, 5, 5}, {POS_NAN, POS_NAN, POS_NAN}, cell), 0.0f);  // NaN meets neither comparison
}

TEST(VoxelGrid, ZeroPoints) {
    VoxelGrid grid = build_grid({}, 2.0f, 2);
    EXPECT_TRUE(grid.points.empty());
    EXPECT_TRUE(grid.original_indices.empty());
    EXPECT_TRUE(grid.cell_coords.empty());
    EXPECT_TRUE(grid.cell_lookup.empty());
    EXPECT_EQ(grid.cell_starts, std::vector<std::uint32_t>{0});
    EXPECT_EQ(grid.neighbour_offsets.size(), 125u);
    RecordingCollector spy;
    VoxelGrid::Scratch scratch;
    grid.search({0.0f, 0.0f, 0.0f}, spy, scratch);
    EXPECT_TRUE(spy.offers.empty());
    EXPECT_EQ(spy.done_calls, 0u);
}

TEST(VoxelGrid, CellsPerRadiusZeroBuildsTheSameGridAsOne) {
    auto points = testing::random_cloud(300, 11, 2.0f);
    VoxelGrid zero = build_grid(points, 0.3f, 0);
    VoxelGrid one = build_grid(points, 0.3f, 1);
    EXPECT_EQ(zero.cell_size, one.cell_size);
    EXPECT_EQ(zero.inv_cell_size, one.inv_cell_size);
    EXPECT_EQ(zero.cell_coords, one.cell_coords);
    EXPECT_EQ(zero.cell_starts, one.cell_starts);
    EXPECT_EQ(zero.neighbour_offsets, one.neighbour_offsets);
    EXPECT_TRUE(zero.cell_lookup == one.cell_lookup);
    // Points of one cell are in no defined order: compare each cell as a set of rows.
    for (std::size_t j = 0; j + 1 < one.cell_starts.size(); ++j) {
        auto a = std::vector<std::uint32_t>(zero.original_indices.begin() + zero.cell_starts[j],
                                            zero.original_indices.begin() + zero.cell_starts[j + 1]);
        auto b = std::vector<std::uint32_t>(one.original_indices.begin() + one.cell_starts[j],
                                            one.original_indices.begin() + one.cell_starts[j + 1]);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << "cell " << j;
    }
}

void expect_grid_invariants(const VoxelGrid& grid, const std::vector<Point>& input, float max_dist,
                            std::uint32_t cells_per_radius) {
    const std::size_t n = input.size();
    const std::int32_t r = std::max<std::int32_t>(static_cast<std::int32_t>(cells_per_radius), 1);
    EXPECT_EQ(grid.cell_size, max_dist / static_cast<float>(r));
    EXPECT_EQ(grid.inv_cell_size, 1.0f / grid.cell_size);
    ASSERT_EQ(grid.points.size(), n);
    ASSERT_EQ(grid.original_indices.size(), n);

    std::vector<bool> seen(n, false);
    for (std::size_t p = 0; p < n; ++p) {
        std::uint32_t row = grid.original_indices[p];
        ASSERT_LT(row, n);
        ASSERT_FALSE(seen[row]) << "row " << row << " listed twice";
        seen[row] = true;
        using Bits = std::array<std::uint32_t, 3>;
        ASSERT_EQ(std::bit_cast<Bits>(grid.points[p]), std::bit_cast<Bits>(input[row])) << "position " << p;
    }

    const auto& starts = grid.cell_starts;
    ASSERT_EQ(starts.size(), grid.cell_coords.size() + 1);
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(starts.back(), n);
    for (std::size_t j = 1; j < starts.size(); ++j) ASSERT_LT(starts[j - 1], starts[j]);
    for (std::size_t j = 1; j < grid.cell_coords.size(); ++j) ASSERT_LT(grid.cell_coords[j - 1], grid.cell_coords[j]);
    for (std::size_t j = 0; j < grid.cell_coords.size(); ++j)
        for (std::uint32_t p = starts[j]; p < starts[j + 1]; ++p)
            ASSERT_EQ(cell_coordinates(grid.points[p], grid.inv_cell_size), grid.cell_coords[j]) << "position " << p;

    ASSERT_EQ(grid.cell_lookup.size(), grid.cell_coords.size());
    for (std::size_t j = 0; j < grid.cell_coords.size(); ++j) {
        EXPECT_EQ(grid.cell_lookup.find(grid.cell_coords[j]), j);
    }
    EXPECT_EQ(grid.neighbour_offsets, _neighbour_offsets(r));
}

// Clouds around the origin (negative coordinates included) with repeated points.
std::vector<Point> centred_cloud(std::size_t n, std::uint32_t seed, float extent) {
    auto points = testing::random_cloud(n, seed, extent);
    for (Point& p : points) p = {p.x - extent / 2, p.y - extent / 2, p.z - extent / 2};
    return points;
}

struct GridCase {
    std::size_t n;
    std::uint32_t seed;
    float extent;
    float max_dist;
    std::uint32_t cells_per_radius;
};

const GridCase GRID_CASES[] = {
    {1, 1, 1.0f, 0.1f, 1},       {2000, 2, 1.0f, 0.05f, 1}, {2000, 3, 1.0f, 0.1f, 2},
    {800, 4, 4.0f, 0.7f, 3},     {500, 5, 0.01f, 2.0f, 1},  // one cell holds most points
    {3000, 6, 100.0f, 0.5f, 1},  // mostly one point per cell
};

TEST(VoxelGrid, BuildEstablishesItsInvariants) {
    platform::WorkerPool pool(4);
    for (const GridCase& tc : GRID_CASES) {
        SCOPED_TRACE(::testing::Message() << "n=" << tc.n << " seed=" << tc.seed << " r=" << tc.cells_per_radius);
        auto points = centred_cloud(tc.n, tc.seed, tc.extent);
        VoxelGrid grid = pool.run([&] { return build_grid(points, tc.max_dist, tc.cells_per_radius); });
        expect_grid_invariants(grid, points, tc.max_dist, tc.cells_per_radius);
    }
    std::vector<Point> same(100, Point{0.5f, -0.5f, 0.25f});
    VoxelGrid grid = build_grid(same, 1.0f, 1);
    expect_grid_invariants(grid, same, 1.0f, 1);
    EXPECT_EQ(grid.cell_coords.size(), 1u);
}

TEST(VoxelGrid, OffersExactlyThePointsStrictlyWithinTheRadius) {
    for (const GridCase& tc : GRID_CASES) {
        SCOPED_TRACE(::testing::Message() << "n=" << tc.n << " seed=" << tc.seed << " r=" << tc.cells_per_radius);
        auto points = centred_cloud(tc.n, tc.seed, tc.extent);
        VoxelGrid grid = build_grid(points, tc.max_dist, tc.cells_per_radius);
        auto queries = centred_cloud(60, tc.seed + 100, tc.extent * 1.2f);
        // Queries exactly at search points share their cells.
        for (std::size_t i = 0; i < std::min<std::size_t>(points.size(), 20); ++i) queries.push_back(points[i * 7 % points.size()]);
        const float max_dist2 = tc.max_dist * tc.max_dist;
        for (const Point& q : queries) {
            RecordingCollector spy{.fixed_bound = max_dist2};
            VoxelGrid::Scratch scratch;
            grid.search(q, spy, scratch);
            std::vector<std::uint32_t> offered;
            for (const Candidate& c : spy.offers) {
                ASSERT_EQ(c.dist2, squared_distance(q, grid.points[c.position]));
                offered.push_back(grid.original_indices[c.position]);
            }
            std::vector<std::uint32_t> expected;
            for (std::uint32_t row = 0; row < points.size(); ++row)
                if (squared_distance(q, points[row]) < max_dist2) expected.push_back(row);
            std::sort(offered.begin(), offered.end());
            ASSERT_EQ(offered, expected);
        }
    }
}

TEST(VoxelGrid, RadiusIsExclusive) {
    const float max_dist = 0.75f;
    const float inside = std::nextafter(max_dist, 0.0f);
    VoxelGrid grid = build_grid({{max_dist, 0.0f, 0.0f}, {0.0f, -inside, 0.0f}}, max_dist, 1);
    const Point origin{0.0f, 0.0f, 0.0f};
    EXPECT_EQ(knn_rows(grid, origin, 3, max_dist, 0.0f), std::vector<std::int32_t>{1});
    EXPECT_EQ(count_within(grid, origin, max_dist), 1.0f);
}

TEST(VoxelGrid, EqualPointsAreEachOffered) {
    VoxelGrid grid = build_grid(std::vector<Point>(3, Point{0.1f, 0.2f, 0.3f}), 1.0f, 1);
    auto rows = knn_rows(grid, {0.1f, 0.2f, 0.3f}, 5, 1.0f, 0.0f);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(count_within(grid, {0.1f, 0.2f, 0.3f}, 1.0f), 3.0f);
}

TEST(VoxelGrid, CellWalkPassesOverCellsAtTheBoundAndAsksDoneOnlyAfterFoundCells) {
    // Cells of edge 1: one point in cell (1, 0, 0), whose box lies 0.5 from the
    // query in cell (0, 0, 0), and one point in the query's own cell.
    const Point q{0.5f, 0.5f, 0.5f};
    VoxelGrid far_only = build_grid({{1.5f, 0.5f, 0.5f}}, 1.0f, 1);
    ASSERT_EQ(box_distance({1, 0, 0}, q, far_only.cell_size), 0.25f);
    VoxelGrid both = build_grid({{1.5f, 0.5f, 0.5f}, {0.25f, 0.5f, 0.5f}}, 1.0f, 1);
    struct Case {
        const VoxelGrid* grid;
        float bound;
        std::size_t done_calls;
        std::size_t offers;
    };
    const Case cases[] = {
        {&far_only, 0.25f, 0, 0},                      // box distance equal to the bound: passed over
        {&far_only, std::nextafter(0.25f, 1.0f), 1, 0},  // scanned, but its point is beyond the bound
        {&far_only, INF, 1, 1},
        {&both, 0.25f, 1, 1},
        {&both, INF, 2, 2},
    };
    for (const Case& tc : cases) {
        RecordingCollector spy{.fixed_bound = tc.bound};
        VoxelGrid::Scratch scratch;
        tc.grid->search(q, spy, scratch);
        EXPECT_EQ(spy.done_calls, tc.done_calls) << "bound " << tc.bound;
        EXPECT_EQ(spy.offers.size(), tc.offers) << "bound " << tc.bound;
    }
}

TEST(VoxelGrid, EarlyStopEndsTheWalkAfterTheCellThatMadeItDone) {
    // Cells of edge 1. Rows 0 and 1 lie 0.2 and 0.25 from the query in its own
    // cell (the 14th offset); row 2 lies 0.05 away in cell (1, 0, 0), which the
    // walk reaches later.
    const std::vector<Point> points = {{0.77f, 0.5f, 0.5f}, {0.97f, 0.75f, 0.5f}, {1.02f, 0.5f, 0.5f}};
    VoxelGrid grid = build_grid(points, 1.0f, 1);
    const Point q{0.97f, 0.5f, 0.5f};
    struct Case {
        float epsilon;
        std::size_t k;
        std::vector<std::int32_t> rows;
    };
    const Case cases[] = {
        {0.0f, 1, {2}},      // epsilon 0 never stops: the nearest is found
        {0.0f, 2, {2, 0}},
        {0.3f, 2, {0, 1}},   // both own-cell points are close: stop before cell (1, 0, 0)
        {-0.3f, 2, {0, 1}},  // only the square of epsilon counts
        {0.3f, 3, {2, 0, 1}},
        {0.1f, 2, {2, 0}},   // the own cell's points are not close enough
        {INF, 1, {0}},       // every offer is close: stop after the first found cell
    };
    for (const Case& tc : cases)
        EXPECT_EQ(knn_rows(grid, q, tc.k, 1.0f, tc.epsilon), tc.rows) << "epsilon " << tc.epsilon << " k " << tc.k;
    // A count never stops early.
    EXPECT_EQ(count_within(grid, q, 1.0f), 3.0f);
}

// The cell walk as its rules state it, one cell at a time, each cell looked up
// by a search of cell_coords: the reference for which points are offered, when,
// and in what order.
template <Collector C>
void literal_walk(const VoxelGrid& grid, const Point& q, C& collector) {
    const CellKey home = cell_coordinates(q, grid.inv_cell_size);
    for (const CellKey& offset : grid.neighbour_offsets) {
        const CellKey cell = add_wrapping(home, offset);
        if (box_distance(cell, q, grid.cell_size) >= collector.bound()) continue;
        const auto it = std::lower_bound(grid.cell_coords.begin(), grid.cell_coords.end(), cell);
        if (it == grid.cell_coords.end() || *it != cell) continue;
        const auto j = static_cast<std::size_t>(it - grid.cell_coords.begin());
        for (std::uint32_t p = grid.cell_starts[j]; p < grid.cell_starts[j + 1]; ++p) {
            const float d2 = squared_distance(q, grid.points[p]);
            if (!(d2 >= collector.bound())) collector.offer(d2, p);
        }
        if (collector.done()) return;
    }
}

TEST(VoxelGrid, KnnSearchesKeepExactlyWhatTheLiteralWalkKeeps) {
    // Coordinates on a 1/64 lattice give many equal distances and coincident
    // points, so the kept heap depends on the order of the offers, not only on
    // which points are offered.
    auto points = testing::random_cloud(4000, 31);
    for (Point& p : points) p = {std::round(p.x * 64) / 64, std::round(p.y * 64) / 64, std::round(p.z * 64) / 64};
    auto queries = testing::random_cloud(150, 32);
    for (std::size_t i = 0; i < 50; ++i) queries.push_back(points[i * 13]);
    const float max_dist = 0.12f;
    for (std::uint32_t cells_per_radius : {1u, 2u, 3u}) {
        VoxelGrid grid = build_grid(points, max_dist, cells_per_radius);
        for (std::size_t k : {1u, 5u, 16u, 64u})
            for (float epsilon : {0.0f, 0.05f}) {
                SCOPED_TRACE(::testing::Message() << "r=" << cells_per_radius << " k=" << k << " eps=" << epsilon);
                KnnCollector searched(k, max_dist, epsilon), literal(k, max_dist, epsilon);
                VoxelGrid::Scratch scratch;
                for (const Point& q : queries) {
                    searched.reset();
                    literal.reset();
                    grid.search(q, searched, scratch);
                    literal_walk(grid, q, literal);
                    ASSERT_EQ(searched.size(), literal.size());
                    ASSERT_EQ(searched.close_count(), literal.close_count());
                    for (std::size_t i = 0; i < searched.size(); ++i) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(searched.heap()[i].dist2),
                                  std::bit_cast<std::uint32_t>(literal.heap()[i].dist2));
                        ASSERT_EQ(searched.heap()[i].position, literal.heap()[i].position) << "heap entry " << i;
                    }
                }
            }
    }
}

// Grids of the default offsets walk them from masks of the cells below the
// bound and of the cells present; the same grid with that path turned off walks
// them offset by offset. Both must hand over the same cells in the same order
// and make the same offers, whatever the columns look like: short and masked,
// taller than a mask and listed, in the direct table or the hashed map, and at
// the ends of the i32 range, where offsets wrap around on x and y and a home
// cell saturated on z takes the offset loop.
TEST(VoxelGrid, DefaultOffsetsWalkWhatTheOffsetLoopWalks) {
    auto moved = [](std::vector<Point> cloud, Point scale, Point shift) {
        for (Point& p : cloud) p = {p.x * scale.x + shift.x, p.y * scale.y + shift.y, p.z * scale.z + shift.z};
        return cloud;
    };
    std::vector<Point> clusters;
    for (int i = 0; i < 6; ++i) {
        const auto cluster = moved(testing::random_cloud(200, 60 + i), {1, 1, 1}, {i * 1000.0f, -i * 700.0f, 0});
        clusters.insert(clusters.end(), cluster.begin(), cluster.end());
    }
    std::vector<Point> full_masks;  // columns of 64 cells in a row, one short of that, and one beyond
    for (int z = 0; z < 66; ++z) {
        if (z < 64) full_masks.push_back({0.5f, 0.5f, z + 0.5f});
        if (z < 63) full_masks.push_back({1.5f, 0.5f, z + 0.5f});
        full_masks.push_back({0.5f, 1.5f, z + 0.5f});
    }
    const std::vector<Point> range_ends = {
        {3e9f, 0.5f, 0.5f},           {3e9f, 1.5f, 0.5f},           {-3e9f, 0.5f, 1.5f}, {0.5f, 3e9f, 0.5f},
        {0.5f, -3e9f, -0.5f},         {0.5f, 0.5f, 3e9f},           {0.5f, 0.5f, -3e9f}, {0.5f, 0.5f, 2147483520.0f},
        {0.5f, 1.5f, -2147483520.0f}, {3e9f, -3e9f, 2147483520.0f}, {0.5f, 0.5f, 0.5f},
    };
    struct Case {
        const char* name;
        std::vector<Point> points;
        float max_dist;
        bool dense;   // the lookup keeps its columns in the direct table
        bool listed;  // some column is too tall for a mask
    };
    const Case cases[] = {
        {"packed columns", testing::random_cloud(3000, 51), 0.1f, true, false},
        {"tall gappy columns", moved(testing::random_cloud(2000, 52), {1, 1, 300}, {0, 0, -150}), 0.08f, true, true},
        {"spread clusters", clusters, 0.1f, false, false},
        {"full masks", full_masks, 1.0f, true, true},
        {"ends of the range", range_ends, 1.0f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VoxelGrid grid = build_grid(c.points, c.max_dist, 1);
        ASSERT_TRUE(grid.unit_offsets);
        EXPECT_EQ(grid.cell_lookup.is_dense(), c.dense);
        const bool listed = std::any_of(grid.cell_coords.begin(), grid.cell_coords.end(), [&](const CellKey& cell) {
            return !grid.cell_lookup.column(cell.x, cell.y).is_masked();
        });
        EXPECT_EQ(listed, c.listed);
        VoxelGrid offset_loop = grid;
        offset_loop.unit_offsets = false;

        // Queries at the points, a cell away on each axis, and between them.
        std::vector<Point> queries;
        const float step = grid.cell_size;
        for (std::size_t i = 0; i < c.points.size(); i += 1 + c.points.size() / 150) {
            const Point& p = c.points[i];
            queries.push_back(p);
            for (const Point& d : {Point{step, 0, 0}, Point{0, -step, 0}, Point{0, 0, step}, Point{0, 0, -step}})
                queries.push_back({p.x + d.x, p.y + d.y, p.z + d.z});
            const Point& other = c.points[(i * 7 + 3) % c.points.size()];
            queries.push_back({(p.x + other.x) / 2, (p.y + other.y) / 2, (p.z + other.z) / 2});
        }
        auto walk = [](const VoxelGrid& g, const Point& q, auto& collector) {
            std::vector<std::uint32_t> cells;
            g.cell_walk(q, collector, [&](std::uint32_t j) {
                cells.push_back(j);
                g.scan_cell(j, q, collector);
            });
            return cells;
        };
        const float max_dist2 = c.max_dist * c.max_dist;
        for (const Point& q : queries) {
            SCOPED_TRACE(::testing::Message() << "query " << q.x << " " << q.y << " " << q.z);
            for (float bound : {INF, max_dist2, max_dist2 / 4}) {
                RecordingCollector masked{.fixed_bound = bound}, looped{.fixed_bound = bound};
                ASSERT_EQ(walk(grid, q, masked), walk(offset_loop, q, looped)) << "bound " << bound;
                ASSERT_EQ(masked.positions(), looped.positions());
            }
            KnnCollector masked(3, c.max_dist, 0.0f), looped(3, c.max_dist, 0.0f);
            ASSERT_EQ(walk(grid, q, masked), walk(offset_loop, q, looped));
            ASSERT_EQ(masked.size(), looped.size());
            for (std::size_t i = 0; i < masked.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(masked.heap()[i].dist2),
                          std::bit_cast<std::uint32_t>(looped.heap()[i].dist2));
                ASSERT_EQ(masked.heap()[i].position, looped.heap()[i].position);
            }
        }
    }
}

TEST(VoxelGrid, InconsistentGridIsAnInternalFailure) {
    auto points = testing::random_cloud(50, 9);
    const Point q{0.5f, 0.5f, 0.5f};
    VoxelGrid::Scratch scratch;
    {
        VoxelGrid grid = build_grid(points, 2.0f, 1);
        grid.cell_starts.back() = static_cast<std::uint32_t>(points.size() + 5);
        RecordingCollector spy;
        EXPECT_THROW(grid.search(q, spy, scratch), InternalFailure);
    }
    {
        VoxelGrid grid = build_grid(points, 2.0f, 1);
        // A map made of a longer cell list gives indices beyond the grid's cells.
        std::vector<CellKey> shifted;
        for (std::int32_t z = 0; z < 100; ++z) shifted.push_back({-(1 << 20), 0, z});
        shifted.insert(shifted.end(), grid.cell_coords.begin(), grid.cell_coords.end());
        grid.cell_lookup = CellLookup::of(shifted);
        RecordingCollector spy;
        EXPECT_THROW(grid.search(q, spy, scratch), InternalFailure);
    }
}

}  // namespace
}  // namespace kesra::index
