#include "index/cell_lookup.hpp"

#include <climits>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace kesra::index {
namespace {

// Every listed cell is found at its index, every other cell of a box around
// the listed ones (in its own column and in the neighbouring columns, inside
// and outside the extent of a direct table) is absent, and three cells of a
// column looked up at once are found as they are one by one.
void expect_exact_map(const std::vector<CellKey>& cells) {
    const CellLookup lookup = CellLookup::of(cells);
    ASSERT_EQ(lookup.size(), cells.size());
    for (std::size_t j = 0; j < cells.size(); ++j) EXPECT_EQ(lookup.find(cells[j]), j) << "cell " << j;
    const std::set<CellKey> listed(cells.begin(), cells.end());
    auto in_range = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    for (const CellKey& cell : cells)
        for (std::int32_t dx : {-1, 0, 1})
            for (std::int32_t dy : {-1, 0, 1})
                for (std::int32_t dz : {-2, -1, 0, 1, 2, 40, -40}) {
                    const std::int64_t x = std::int64_t{cell.x} + dx, y = std::int64_t{cell.y} + dy,
                                       z = std::int64_t{cell.z} + dz;
                    if (!in_range(x) || !in_range(y) || !in_range(z)) continue;
                    const CellKey other{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                        static_cast<std::int32_t>(z)};
                    if (!listed.contains(other)) {
                        EXPECT_EQ(lookup.find(other), CellLookup::ABSENT);
                    }
                }
    // Three cells at once answer what three single lookups answer, from every
    // place of a column's mask and beyond its ends.
    for (const CellKey& cell : cells) {
        const ColumnRun run = lookup.column(cell.x, cell.y);
        for (std::int64_t dz = -66; dz <= 66; ++dz) {
            const std::int64_t z = std::int64_t{cell.z} + dz;
            if (z - 1 < INT32_MIN || z + 1 > INT32_MAX) continue;
            std::uint32_t index[3];
            const std::uint32_t found = lookup.find_three_in(run, static_cast<std::int32_t>(z), index);
            for (std::int32_t d = 0; d < 3; ++d) {
                const std::uint32_t single = lookup.find_in(run, static_cast<std::int32_t>(z - 1 + d));
                ASSERT_EQ((found >> d & 1) != 0, single != CellLookup::ABSENT) << "z " << z << " + " << d - 1;
                if (single != CellLookup::ABSENT) {
                    ASSERT_EQ(index[d], single) << "z " << z << " + " << d - 1;
                }
            }
            ASSERT_EQ(found >> 3, 0u);
        }
    }
}

std::vector<CellKey> column(std::int32_t x, std::int32_t y, std::vector<std::int32_t> zs) {
    std::vector<CellKey> cells;
    for (std::int32_t z : zs) cells.push_back({x, y, z});
    return cells;
}

TEST(CellLookup, FindsEveryCellOfColumnsOfEveryShape) {
    std::vector<std::int32_t> dense, gappy, long_gappy, full;
    for (std::int32_t z = -30; z < 30; ++z) dense.push_back(z);
    for (std::int32_t z = 0; z < 64; ++z) full.push_back(z);
    for (std::int32_t z = 0; z < 8; ++z) gappy.push_back(3 * z);
    for (std::int32_t z = 0; z < 200; ++z) long_gappy.push_back(z * z - 5000);
    const std::vector<std::int32_t> extremes = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
    std::vector<std::int32_t> dense_with_one_gap = dense;
    dense_with_one_gap.erase(dense_with_one_gap.begin() + 10);

    const std::vector<std::vector<CellKey>> lists = {
        {},
        column(0, 0, {5}),
        column(0, 0, dense),
        column(-7, 3, gappy),
        column(1, 1, long_gappy),
        column(INT32_MIN, INT32_MAX, extremes),
        column(2, 2, dense_with_one_gap),
        column(4, -4, full),
    };
    for (const auto& cells : lists) expect_exact_map(cells);

    // Many columns, some sharing x or y, in one list; every third column too
    // tall for a mask, so that several keep their z values in the map's list.
    std::vector<CellKey> all;
    for (std::int32_t x = -3; x <= 3; ++x)
        for (std::int32_t y = -3; y <= 3; ++y) {
            const int shape = (x + 3 + 7 * (y + 3)) % 3;
            // The tall columns differ from one another, each shifted by its own x and y.
            const std::int32_t shift = shape == 2 ? 100 * x + 10 * y : 0;
            for (std::int32_t z : shape == 0 ? dense : shape == 1 ? gappy : long_gappy)
                all.push_back({x, y, z + shift});
        }
    expect_exact_map(all);
    const CellLookup lookup = CellLookup::of(all);
    EXPECT_EQ(lookup.columns(), 49u);
    EXPECT_TRUE(lookup.column(4, 0).empty());
    EXPECT_EQ(lookup.find({4, 0, 0}), CellLookup::ABSENT);
}

// Columns packed into their x–y extent get a direct table, spread ones the
// hashed map; both answer the same, and copies equal their originals.
TEST(CellLookup, DirectTableForPackedColumnsHashedMapForSpreadOnes) {
    struct Case {
        std::vector<CellKey> cells;
        bool dense;
    };
    std::vector<CellKey> packed, spread, across_the_range;
    for (std::int32_t x = 0; x < 6; ++x)
        for (std::int32_t y = -3; y < 3; ++y)
            if ((x * 7 + y) % 3 != 0) packed.push_back({x, y, x - y});
    for (std::int32_t i = 0; i < 20; ++i) spread.push_back({i * 1000, -i * 977, i});
    across_the_range = {{INT32_MIN, 0, 0}, {INT32_MIN, 1, 5}, {INT32_MAX, INT32_MIN, 0}, {INT32_MAX, INT32_MAX, 3}};
    const Case cases[] = {
        {packed, true},
        {spread, false},
        {across_the_range, false},
        {column(INT32_MAX, INT32_MIN, {1, 2, 3}), true},
    };
    for (const Case& c : cases) {
        const CellLookup lookup = CellLookup::of(c.cells);
        EXPECT_EQ(lookup.is_dense(), c.dense) << c.cells.size() << " cells";
        expect_exact_map(c.cells);
        const CellLookup copy = lookup;
        EXPECT_TRUE(copy == lookup);
        EXPECT_EQ(copy.find(c.cells.back()), c.cells.size() - 1);
    }
}

TEST(CellLookup, RandomSparseCloudsOfCells) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::int32_t> axis(-20, 20);
    for (int round = 0; round < 20; ++round) {
        std::set<CellKey> distinct;
        for (int i = 0; i < 500; ++i) distinct.insert({axis(rng) / 4, axis(rng) / 4, axis(rng) * (round + 1)});
        expect_exact_map(std::vector<CellKey>(distinct.begin(), distinct.end()));
    }
}

TEST(CellLookup, ListsThatDoNotAscendStayInsideTheList) {
    const std::vector<CellKey> cells = {{0, 0, 5}, {0, 0, 1}, {1, 0, 0}, {0, 0, 3}, {0, 0, 3}};
    const CellLookup lookup = CellLookup::of(cells);
    for (std::int32_t z = -2; z < 8; ++z) {
        const std::uint32_t found = lookup.find({0, 0, z});
        EXPECT_TRUE(found == CellLookup::ABSENT || found < cells.size());
    }
}

TEST(CellLookup, MapsOfEqualListsAreEqual) {
    const auto cells = column(3, 4, {1, 2, 3, 9});
    EXPECT_TRUE(CellLookup::of(cells) == CellLookup::of(cells));
    EXPECT_FALSE(CellLookup::of(cells) == CellLookup::of(column(3, 4, {1, 2, 3, 8})));
    EXPECT_FALSE(CellLookup::of(cells) == CellLookup::of(column(3, 5, {1, 2, 3, 9})));
}

}  // namespace
}  // namespace kesra::index
