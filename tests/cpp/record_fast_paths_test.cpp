// The quick paths of record reading and checking against their plain
// definitions: the point-in-cell check at every scale of coordinate, and the
// cell map's fill from many entries at once and its walk over them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "record_fixtures.hpp"

namespace kesra::testing {
namespace {

// Where each point of `grid` lies: the index of the cell that holds it.
std::vector<std::size_t> cell_of_each_point(const VoxelGrid& grid) {
    std::vector<std::size_t> cells(grid.points.size());
    for (std::size_t j = 0; j < grid.cell_coords.size(); ++j)
        for (std::uint32_t p = grid.cell_starts[j]; p < grid.cell_starts[j + 1]; ++p) cells[p] = j;
    return cells;
}

TEST(VoxelGridChecks, PointInCellAgreesWithCellCoordinatesAtEveryScale) {
    // With max_dist 1 a coordinate is its own scaled value: these sit on both
    // sides of cell edges, of 2^23 (where floats stop having fractions) and of
    // the i32 range (where cells saturate).
    const float big = 8388608.0f;
    const std::vector<float> values = {0.0f,       -0.0f,       0.5f,          -0.5f,         1.0f,
                                       -1.0f,      0.99999994f, -0.99999994f,  1e-45f,        -1e-45f,
                                       big - 0.5f, -big + 0.5f, big,           -big,          big + 1.0f,
                                       -big - 1.0f, 2147483520.0f, -2147483648.0f, 2147483648.0f, 3e9f,
                                       -3e9f,      1e30f,       -1e30f,        12345.678f,    -0.25f};
    std::vector<Point> points;
    for (std::size_t i = 0; i < values.size(); ++i)
        points.push_back({values[i], values[(i + 7) % values.size()], values[(i + 13) % values.size()]});
    const VoxelGrid grid = Kind<VoxelGrid>::build(points, {1.0f});
    ASSERT_EQ(grid.inv_cell_size, 1.0f);
    ASSERT_TRUE(validate(grid).ok());

    // One float step either way on one axis: the grid stays valid exactly when
    // the point's cell stays the same.
    const std::vector<std::size_t> holder = cell_of_each_point(grid);
    for (std::size_t p = 0; p < grid.points.size(); ++p) {
        for (int axis = 0; axis < 3; ++axis) {
            for (float towards : {-INFINITY, INFINITY}) {
                VoxelGrid moved = grid;
                float& c = axis == 0 ? moved.points[p].x : axis == 1 ? moved.points[p].y : moved.points[p].z;
                c = std::nextafter(c, towards);
                const bool same_cell =
                    cell_coordinates(moved.points[p], moved.inv_cell_size) == grid.cell_coords[holder[p]];
                EXPECT_EQ(validate(moved).ok(), same_cell)
                    << "point " << p << " axis " << axis << " moved to " << c;
            }
        }
    }

    // A NaN coordinate is refused wherever the point lies, on either path,
    // even where NaN's cell 0 is the point's own.
    for (std::size_t p = 0; p < grid.points.size(); ++p) {
        for (int axis = 0; axis < 3; ++axis) {
            VoxelGrid with_nan = grid;
            float& c = axis == 0 ? with_nan.points[p].x : axis == 1 ? with_nan.points[p].y : with_nan.points[p].z;
            c = NAN;
            auto checked = validate(with_nan);
            ASSERT_FALSE(checked.ok()) << "point " << p << " axis " << axis;
            EXPECT_EQ(checked.error().message, "invalid record: a search point has a NaN coordinate");
        }
    }
}

using Map = platform::SeededMap<CellKey, std::uint32_t>;

TEST(SeededMapFill, EntriesGivenAtOnceMatchThemGivenOneByOne) {
    // Few distinct keys among many entries, so that keys repeat, and sizes on
    // both sides of the table that lives on huge pages; some maps start full.
    for (std::size_t count : {0u, 1u, 40u, 5000u, 300000u}) {
        for (bool prefilled : {false, true}) {
            std::mt19937 rng(static_cast<unsigned>(count));
            const std::int32_t spread = static_cast<std::int32_t>(std::max<std::size_t>(count / 3, 2));
            std::uniform_int_distribution<std::int32_t> coordinate(-spread, spread);
            std::vector<Map::value_type> entries(count);
            for (std::size_t i = 0; i < count; ++i)
                entries[i] = {{coordinate(rng), coordinate(rng) % 3, 0}, static_cast<std::uint32_t>(i)};

            Map one_by_one, at_once;
            if (prefilled) {
                for (std::int32_t k = 0; k < 100; ++k) {
                    one_by_one.insert_or_assign({k, 1, 0}, 7u);
                    at_once.insert_or_assign({k, 1, 0}, 7u);
                }
            }
            for (const auto& e : entries) one_by_one.insert_or_assign(e.first, e.second);
            at_once.insert_or_assign_each(count, [&](std::size_t i) { return entries[i]; });
            EXPECT_TRUE(at_once == one_by_one) << count << " entries, prefilled " << prefilled;

            // The walk meets every entry once, as iteration does.
            std::size_t visited = 0;
            bool agree = true;
            at_once.for_each([&](const Map::value_type& e) {
                ++visited;
                const std::size_t slot = one_by_one.slot_of(e.first);
                agree &= slot != one_by_one.capacity() && one_by_one.value_at(slot) == e.second;
            });
            EXPECT_EQ(visited, at_once.size());
            EXPECT_TRUE(agree);
        }
    }
}

}  // namespace
}  // namespace kesra::testing
