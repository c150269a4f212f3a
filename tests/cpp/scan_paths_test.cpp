// The shortcuts of the search paths against their literal forms: batched point
// scans with a bound that falls and rises, the k-nearest heap's quick sift and
// short sort, and counts that join neighbouring cells into one scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "index/hybrid.hpp"
#include "index/voxel.hpp"
#include "oracle.hpp"

namespace kesra::index {
namespace {

using testing::INF;
using testing::NEG_NAN;
using testing::POS_NAN;

// Comparing bit patterns rather than floats makes a NaN equal to itself and tells -0.0 from 0.0,
// so sign and payload must match too.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Records every offer; its bound follows a script, one entry consumed per offer
// (then the last entry stays), so it can fall, rise and turn NaN mid-scan.
struct ScriptedCollector {
    std::vector<float> script;
    std::size_t offers_seen = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offers;  // (d2 bits, position)

    // Clamping the index keeps the last entry once the offers outrun the script; script {0.3f}
    // gives 0.3 for every point. The script must not be empty.
    float bound() const { return script[std::min(offers_seen, script.size() - 1)]; }
    void offer(float d2, std::uint32_t position) {
        offers.push_back({bits(d2), position});
        ++offers_seen;
    }
    // done() is always false, so nothing ends a scan early. reset() does nothing, so each case
    // builds a fresh collector.
    bool done() const { return false; }
    void reset() {}
};

// The reference scan visits first to second - 1 in order and reads the bound again before each
// point, so a script change counts from the very next point.
std::vector<std::pair<std::uint32_t, std::uint32_t>> literal_scan(const std::vector<Point>& points, std::uint32_t first,
                                                                  std::uint32_t second, const Point& q,
                                                                  std::vector<float> script) {
    ScriptedCollector c{std::move(script), 0, {}};
    for (std::uint32_t p = first; p < second; ++p) {
        const float d2 = squared_distance(q, points[p]);
        // Testing !(d2 >= bound) instead of d2 < bound lets NaN distances through, and a NaN bound
        // accepts every point, since each comparison with NaN is false.
        if (!(d2 >= c.bound())) c.offer(d2, p);
    }
    return c.offers;
}

struct ScanCase {
    const char* name;
    std::vector<float> script;
};

TEST(ScanPositions, OffersWhatThePointByPointRuleOffersWhateverTheBoundDoes) {
    const std::vector<ScanCase> cases = {
        {"constant", {0.3f}},
        {"falling", {0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.05f, 0.01f}},
        {"rising after two offers", {0.05f, 0.05f, 0.6f, 0.02f, 0.9f}},
        {"NaN bound then finite", {POS_NAN, 0.1f, POS_NAN, 0.01f}},
        {"zero", {0.0f}},
        {"infinite", {INF}},
    };
    std::vector<Point> points = testing::random_cloud(200, 7);
    points[3] = {POS_NAN, 0.5f, 0.5f};     // NaN distances are always offered
    points[37] = {0.5f, NEG_NAN, 0.5f};
    // This point's squared distance is INF, which is never offered: INF >= INF holds even under
    // the infinite bound.
    points[70] = {INF, 0.0f, 0.0f};
    const Point q{0.5f, 0.5f, 0.5f};
    // Lengths around the batch and the four-point groups, at odd starts.
    for (const ScanCase& tc : cases) {
        for (std::uint32_t first : {0u, 1u, 3u, 33u}) {
            for (std::uint32_t length : {0u, 1u, 3u, 4u, 5u, 31u, 32u, 33u, 64u, 65u, 130u}) {
                const std::uint32_t second = first + length;
                ScriptedCollector c{tc.script, 0, {}};
                // Both scans get the same script, so their bounds change after the same number of
                // offers. A scan that read the bound once for a whole batch would then differ
                // wherever the script moves mid-batch.
                scan_positions(points.data(), first, second, q, c);
                EXPECT_EQ(c.offers, literal_scan(points, first, second, q, tc.script))
                    << tc.name << " first " << first << " length " << length;
            }
        }
    }
}

// The heap rules in their literal form: sift up with ">=" stopping, sift down
// from the root with "left > entry, then right > the larger".
struct LiteralHeap {
    std::size_t k;
    // The squared radius. The bound falls back to it while the heap is short of k entries or its
    // root is NaN.
    float max_dist2;
    std::vector<Candidate> heap;

    // Until k entries are held, the new entry is appended and sifted up. After that it replaces
    // the root and sinks. The caller offers only values below the bound, which is never above the
    // root.
    void offer(float d2, std::uint32_t position) {
        if (heap.size() < k) {
            heap.push_back({d2, position});
            std::size_t i = heap.size() - 1;
            while (i > 0) {
                std::size_t parent = (i - 1) / 2;
                // A comparison with NaN is false. A new entry therefore climbs past NaN parents,
                // and a NaN entry climbs to the root.
                if (heap[parent].dist2 >= d2) break;
                heap[i] = heap[parent];
                i = parent;
            }
            heap[i] = {d2, position};
            return;
        }
        std::size_t i = 0;
        for (;;) {
            std::size_t largest = i;
            float largest_d2 = d2;
            std::size_t left = 2 * i + 1, right = left + 1;
            // Strict > keeps the entry above a child that ties with it. A NaN is never greater, so
            // a NaN entry stays at the root and a NaN child is never picked.
            if (left < k && heap[left].dist2 > largest_d2) {
                largest = left;
                largest_d2 = heap[left].dist2;
            }
            // The right child must beat the larger of the entry and the left child, so on a tie
            // the left child is taken.
            if (right < k && heap[right].dist2 > largest_d2) largest = right;
            if (largest == i) break;
            heap[i] = heap[largest];
            i = largest;
        }
        heap[i] = {d2, position};
    }
    float bound() const {
        if (heap.size() < k) return max_dist2;
        const float root = heap[0].dist2;
        // Under a NaN root the radius bound returns, so the next point inside the radius replaces
        // the NaN.
        if (std::isnan(root)) return max_dist2;
        return root < max_dist2 ? root : max_dist2;
    }
};

TEST(KnnCollectorPaths, HeapLayoutAndBoundMatchTheLiteralRulesWithTiesAndNaNs) {
    std::mt19937 rng(11);
    for (std::size_t k : {1u, 2u, 3u, 7u, 16u, 17u}) {
        for (int with_nans = 0; with_nans < 2; ++with_nans) {
            KnnCollector c(k, 3.0f, 0.0f);
            for (int query = 0; query < 40; ++query) {
                c.reset();
                // 9.0f is the square of the collector's radius 3.0f. All drawn values (0 to 5) lie
                // below it, so the heap fills before the bound falls.
                LiteralHeap literal{k, 9.0f, {}};
                for (std::uint32_t p = 0; p < 60; ++p) {
                    // Few distinct values, so ties are everywhere.
                    float d2 = static_cast<float>(rng() % 6);
                    if (with_nans && rng() % 9 == 0) d2 = rng() % 2 ? POS_NAN : NEG_NAN;
                    ASSERT_EQ(bits(c.bound()), bits(literal.bound()));
                    // The positive test lets NaN distances through to both heaps, as the scan rule
                    // does.
                    if (d2 >= c.bound()) continue;
                    c.offer(d2, p);
                    literal.offer(d2, p);
                    // Slot-by-slot equality checks the array layout, not only the kept set. With
                    // this many ties, any change to a sift rule would show up here.
                    ASSERT_EQ(c.heap().size(), literal.heap.size());
                    for (std::size_t i = 0; i < literal.heap.size(); ++i) {
                        ASSERT_EQ(bits(c.heap()[i].dist2), bits(literal.heap[i].dist2)) << "k " << k << " slot " << i;
                        ASSERT_EQ(c.heap()[i].position, literal.heap[i].position) << "k " << k << " slot " << i;
                    }
                }
            }
        }
    }
}

TEST(KnnCollectorPaths, ShortSortsAreStableUnderTotalOrder) {
    // Up to 16 kept entries come out as a stable sort of the heap array would
    // put them; ties, both zeros and both NaNs included.
    const std::vector<float> values = {1.0f, 0.0f, -0.0f, POS_NAN, NEG_NAN, 2.0f, 1.0f, INF};
    std::mt19937 rng(5);
    for (std::size_t k : {1u, 2u, 5u, 15u, 16u}) {
        for (int round = 0; round < 50; ++round) {
            KnnCollector c(k, 10.0f, 0.0f);
            // k + 3 draws fill the heap and then force some replacements. INF never passes a
            // finite bound, so it does not reach the heap.
            for (std::uint32_t p = 0; p < k + 3; ++p) {
                const float d2 = values[rng() % values.size()];
                if (!(d2 >= c.bound())) c.offer(d2, p);
            }
            std::vector<Candidate> expected(c.heap().begin(), c.heap().end());
            std::stable_sort(expected.begin(), expected.end(), [](const Candidate& a, const Candidate& b) {
                return total_order_key(a.dist2) < total_order_key(b.dist2);
            });
            auto sorted = c.sorted();
            ASSERT_EQ(sorted.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(bits(sorted[i].dist2), bits(expected[i].dist2));
                EXPECT_EQ(sorted[i].position, expected[i].position);
            }
        }
    }
}

// A count taken cell by cell in walk order, as the walk hands the cells over.
template <class Step>
float cell_by_cell(const VoxelGrid& grid, const Point& q, CountCollector& c, Step&& step) {
    // The walk chooses the cells and calls step once per cell index. The total is read only after
    // the whole walk.
    c.reset();
    grid.cell_walk(q, c, step);
    return c.total();
}

TEST(CountPaths, JoinedCellRunsGiveTheTotalsOfTheCellByCellWalk) {
    const std::vector<Point> cloud = testing::random_cloud(3000, 3);
    const PointTable table = PointTable::of(cloud);
    const float radius = 0.09f;
    const VoxelGrid grid = VoxelGrid::build(table, radius, 2);
    const HybridGrid hybrid = HybridGrid::build(table, radius, 1, 8);
    // A non-empty node array means some cells are searched through a subtree, so the search_nodes
    // branch below is exercised.
    ASSERT_FALSE(hybrid.nodes.empty());
    // Queries cover 1.2 times the cloud's extent, so some fall outside it and find fewer cells.
    const std::vector<Point> queries = testing::random_cloud(300, 4, 1.2f);
    for (std::optional<float> weight : {std::optional<float>{}, std::optional<float>{1.0f},
                                        std::optional<float>{2.5f}}) {
        CountCollector joined(radius, weight), literal(radius, weight);
        for (const Point& q : queries) {
            // A fresh scratch for each query, shared by both searches of that query.
            EmptyScratch scratch;
            joined.reset();
            grid.search(q, joined, scratch);
            auto literal_cell = [&](const VoxelGrid& g, std::uint32_t j) {
                auto [first, second] = g.cell_range(j);
                for (std::uint32_t p = first; p < second; ++p) {
                    const float d2 = squared_distance(q, g.points[p]);
                    // Points within a cell are offered in position order under the same negated
                    // rule as the scan.
                    if (!(d2 >= literal.bound())) literal.offer(d2, p);
                }
            };
            const float expected = cell_by_cell(grid, q, literal, [&](std::uint32_t j) { literal_cell(grid, j); });
            // Float sums depend on the order of addition. Equal bits therefore require the joined
            // runs to add the same points in the same order as the cell-by-cell walk.
            ASSERT_EQ(bits(joined.total()), bits(expected));

            joined.reset();
            hybrid.search(q, joined, scratch);
            const float expected_hybrid = cell_by_cell(hybrid.grid, q, literal, [&](std::uint32_t j) {
                const std::uint32_t root = hybrid.subtree_roots[j];
                // A cell without a subtree is scanned as a plain range. Any other cell is searched
                // from its root in the node array.
                if (root == NO_SUBTREE) {
                    literal_cell(hybrid.grid, j);
                } else {
                    search_nodes(std::span<const Node>(hybrid.nodes), root,
                                 std::span<const Point>(hybrid.grid.points), q, literal);
                }
            });
            ASSERT_EQ(bits(joined.total()), bits(expected_hybrid));
        }
    }
}

}  // namespace
}  // namespace kesra::index
