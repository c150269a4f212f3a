// KnnCollector and CountCollector against the search contract: the heap rules,
// the pruning bound, early stop, NaN candidates, weighting and row writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "index/index.hpp"
#include "index/non_finite_rows.hpp"
#include "oracle.hpp"

namespace kesra::index {
namespace {

using testing::INF;
using testing::NEG_NAN;
using testing::POS_NAN;

// Offers a candidate the way every search does: only when it is not at least
// the current bound. Returns whether it was offered.
template <Collector C>
bool offer_if_passes(C& collector, float d2, std::uint32_t position) {
    if (d2 >= collector.bound()) return false;
    collector.offer(d2, position);
    return true;
}

std::vector<std::uint32_t> heap_positions(const KnnCollector& c) {
    std::vector<std::uint32_t> out;
    for (const Candidate& entry : c.heap()) out.push_back(entry.position);
    return out;
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(KnnCollector, StartsEmptyWithTheSquaredRadiusAsBound) {
    KnnCollector c(3, 2.0f, -0.5f);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.bound(), 4.0f);
    EXPECT_EQ(c.max_dist2(), 4.0f);
    EXPECT_EQ(c.epsilon2(), 0.25f);  // a negative epsilon acts like its absolute value
    EXPECT_FALSE(c.done());
}

TEST(KnnCollector, BoundIsTheRadiusUntilFullThenTheSmallerOfRootAndRadius) {
    KnnCollector c(2, 3.0f, 0.0f);
    c.offer(5.0f, 0);
    EXPECT_EQ(c.bound(), 9.0f);
    c.offer(7.0f, 1);
    EXPECT_EQ(c.bound(), 7.0f);
    c.offer(6.0f, 2);  // replaces the root 7.0
    EXPECT_EQ(c.bound(), 6.0f);

    // A root beyond the radius (only reachable by offering past the bound
    // test) still leaves the radius as the bound.
    KnnCollector wide(1, 1.0f, 0.0f);
    wide.offer(3.0f, 0);
    EXPECT_EQ(wide.bound(), 1.0f);
}

// Each case offers (d2, position) pairs directly and states the array layout the
// exact sift rules must leave.
struct HeapLayoutCase {
    const char* name;
    std::size_t k;
    std::vector<Candidate> offers;
    std::vector<std::uint32_t> layout;
    friend void PrintTo(const HeapLayoutCase& c, std::ostream* os) { *os << c.name; }
};

class HeapLayout : public ::testing::TestWithParam<HeapLayoutCase> {};

TEST_P(HeapLayout, FollowsTheSiftRules) {
    const HeapLayoutCase& tc = GetParam();
    KnnCollector c(tc.k, 100.0f, 0.0f);
    for (const Candidate& offer : tc.offers) c.offer(offer.dist2, offer.position);
    EXPECT_EQ(heap_positions(c), tc.layout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapLayout,
    ::testing::Values(
        // Sift up stops under a parent of equal distance.
        HeapLayoutCase{"EqualParentStopsSiftUp", 3, {{4, 0}, {4, 1}, {4, 2}}, {0, 1, 2}},
        HeapLayoutCase{"LargerChildMovesUp", 3, {{1, 0}, {2, 1}, {3, 2}}, {2, 0, 1}},
        // Sift down takes the left child when both children are equal.
        HeapLayoutCase{"LeftChildWinsATie", 3, {{5, 0}, {4, 1}, {4, 2}, {1, 3}}, {1, 3, 2}},
        HeapLayoutCase{"LargerRightChildWins", 3, {{5, 0}, {3, 1}, {4, 2}, {1, 3}}, {2, 1, 3}},
        // A NaN entry is not at least anything, so a later candidate climbs past it.
        HeapLayoutCase{"NaNParentIsPassed", 2, {{POS_NAN, 0}, {1, 1}}, {1, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(KnnCollector, CandidateEqualToTheRootDoesNotDisplaceIt) {
    KnnCollector c(3, 10.0f, 0.0f);
    for (auto [d2, position] : std::vector<std::pair<float, std::uint32_t>>{{1, 0}, {3, 1}, {3, 2}}) {
        ASSERT_TRUE(offer_if_passes(c, d2, position));
    }
    EXPECT_FALSE(offer_if_passes(c, 3.0f, 9));
    auto kept = heap_positions(c);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 9u), 0);

    // A strictly nearer one replaces the root although two entries share its distance.
    ASSERT_TRUE(offer_if_passes(c, 2.0f, 7));
    auto sorted = c.sorted();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].dist2, 1.0f);
    EXPECT_EQ(sorted[1].dist2, 2.0f);
    EXPECT_EQ(sorted[1].position, 7u);
    EXPECT_EQ(sorted[2].dist2, 3.0f);
    EXPECT_TRUE(sorted[2].position == 1u || sorted[2].position == 2u);
}

TEST(KnnCollector, KeepsTheKSmallestOfRandomOffersAndAValidHeap) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(0, 40);  // small range: many ties
    for (std::size_t k : {1u, 2u, 5u, 16u}) {
        KnnCollector c(k, 6.0f, 0.0f);
        for (int query = 0; query < 20; ++query) {
            c.reset();
            std::vector<float> offered;
            for (std::uint32_t i = 0; i < 60; ++i) {
                float d2 = static_cast<float>(value(rng));
                if (offer_if_passes(c, d2, i)) offered.push_back(d2);
                auto heap = c.heap();
                for (std::size_t j = 1; j < heap.size(); ++j)
                    ASSERT_GE(heap[(j - 1) / 2].dist2, heap[j].dist2) << "k=" << k << " entry " << j;
            }
            std::vector<float> within;
            for (float d2 : offered)
                if (d2 < 36.0f) within.push_back(d2);
            std::sort(within.begin(), within.end());
            within.resize(std::min(within.size(), k));
            std::vector<float> kept;
            for (const Candidate& entry : c.sorted()) kept.push_back(entry.dist2);
            ASSERT_EQ(kept, within) << "k=" << k;
        }
    }
}

struct DoneCase {
    const char* name;
    float epsilon;
    std::size_t k;
    std::vector<float> offers;
    std::size_t close_count;
    bool done;
    friend void PrintTo(const DoneCase& c, std::ostream* os) { *os << c.name; }
};

class EarlyStop : public ::testing::TestWithParam<DoneCase> {};

TEST_P(EarlyStop, CountsOffersStrictlyCloserThanEpsilon) {
    const DoneCase& tc = GetParam();
    KnnCollector c(tc.k, 10.0f, tc.epsilon);
    std::uint32_t position = 0;
    for (float d2 : tc.offers) c.offer(d2, position++);
    EXPECT_EQ(c.close_count(), tc.close_count);
    EXPECT_EQ(c.done(), tc.done);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyStop,
    ::testing::Values(
        // epsilon 0: even a distance of 0 is not below it, so a search never stops.
        DoneCase{"ZeroEpsilonNeverStops", 0.0f, 1, {0.0f, 0.0f, -0.0f}, 0, false},
        DoneCase{"PositiveEpsilonIsStrict", 0.5f, 2, {0.25f, 0.2f}, 1, false},
        DoneCase{"PositiveEpsilonStopsAtK", 0.5f, 2, {0.2f, 0.3f, 0.1f}, 2, true},
        DoneCase{"NegativeEpsilonActsLikePositive", -0.5f, 2, {0.2f, 0.1f}, 2, true},
        // Counted when offered, never undone when the candidate is pushed out.
        DoneCase{"CloseCandidatesPushedOutStillCount", 0.5f, 1, {0.2f, 0.1f, 0.05f}, 3, true},
        DoneCase{"InfiniteEpsilonMakesEveryOfferClose", INF, 3, {9.0f, 8.0f}, 2, false},
        DoneCase{"InfiniteEpsilonStopsAfterKOffers", INF, 3, {9.0f, 8.0f, 7.0f}, 3, true},
        DoneCase{"NaNIsNeverClose", INF, 1, {POS_NAN, NEG_NAN}, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(KnnCollector, ResetClearsTheQueryButKeepsWorking) {
    KnnCollector c(2, 10.0f, 1.0f);
    c.offer(0.5f, 0);
    c.offer(0.25f, 1);
    ASSERT_TRUE(c.done());
    (void)c.sorted();
    c.reset();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.close_count(), 0u);
    EXPECT_FALSE(c.done());
    EXPECT_EQ(c.bound(), 100.0f);
    c.offer(7.0f, 5);
    c.offer(8.0f, 6);
    EXPECT_EQ(c.bound(), 8.0f);
    EXPECT_EQ(heap_positions(c), (std::vector<std::uint32_t>{6, 5}));
}

TEST(KnnCollector, NaNCandidates) {
    // A NaN squared distance is never at least the bound, so a search offers it.
    KnnCollector c(1, 2.0f, 0.0f);
    ASSERT_TRUE(offer_if_passes(c, POS_NAN, 3));
    EXPECT_EQ(c.size(), 1u);
    // A NaN root makes the bound the squared radius again...
    EXPECT_EQ(c.bound(), 4.0f);
    // ...so a real candidate within the radius takes its place.
    ASSERT_TRUE(offer_if_passes(c, 3.0f, 4));
    EXPECT_EQ(heap_positions(c), std::vector<std::uint32_t>{4});
    EXPECT_EQ(c.bound(), 3.0f);
}

TEST(KnnCollector, SortedFollowsTotalOrderWithNaNsAtBothEnds) {
    KnnCollector c(6, 1.0f, 0.0f);
    const std::vector<float> offered = {POS_NAN, 2.0f, INF, NEG_NAN, 0.0f, 0.5f};
    for (std::uint32_t i = 0; i < offered.size(); ++i) c.offer(offered[i], i);
    std::vector<std::uint32_t> order;
    for (const Candidate& entry : c.sorted()) order.push_back(entry.position);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 4, 5, 1, 2, 0}));
}

TEST(KnnCollector, TotalOrderKeyRanksEveryClassOfFloat) {
    const std::vector<float> ascending = {NEG_NAN, -INF, -1.0f, -std::numeric_limits<float>::denorm_min(),
                                          -0.0f,   0.0f, std::numeric_limits<float>::denorm_min(),
                                          1.0f,    INF,  POS_NAN};
    for (std::size_t i = 1; i < ascending.size(); ++i)
        EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << "entry " << i;
}

TEST(KnnCollector, WriteSortedFillsTheWholeRow) {
    KnnCollector c(4, 10.0f, 0.0f);
    c.offer(9.0f, 0);
    c.offer(POS_NAN, 1);
    c.offer(4.0f, 2);
    const std::vector<std::uint32_t> original = {10, 0xFFFFFFFEu, 12};
    std::vector<std::int32_t> indices(4, 77);
    std::vector<float> distances(4, 77.0f);
    c.write_sorted(indices, distances, original);
    EXPECT_EQ(indices, (std::vector<std::int32_t>{12, 10, -2, -1}));  // u32 row kept bit for bit
    EXPECT_EQ(distances[0], 2.0f);
    EXPECT_EQ(distances[1], 3.0f);
    EXPECT_TRUE(std::isnan(distances[2]));
    EXPECT_EQ(distances[3], -1.0f);

    // Without a table the position itself is the row; an empty collector pads the whole row.
    c.reset();
    c.offer(1.0f, 5);
    c.write_sorted(indices, distances, std::nullopt);
    EXPECT_EQ(indices, (std::vector<std::int32_t>{5, -1, -1, -1}));
    EXPECT_EQ(distances, (std::vector<float>{1.0f, -1.0f, -1.0f, -1.0f}));
    c.reset();
    c.write_sorted(indices, distances, original);
    EXPECT_EQ(indices, (std::vector<std::int32_t>(4, -1)));
    EXPECT_EQ(distances, (std::vector<float>(4, -1.0f)));
}

TEST(KnnCollector, PositionOutsideOriginalIndicesIsAnInternalFailure) {
    KnnCollector c(2, 10.0f, 0.0f);
    c.offer(1.0f, 0);
    c.offer(2.0f, 3);
    const std::vector<std::uint32_t> original = {0, 1, 2};
    std::vector<std::int32_t> indices(2);
    std::vector<float> distances(2);
    EXPECT_THROW(c.write_sorted(indices, distances, original), InternalFailure);
}

TEST(KnnCollector, RoomThatDoesNotFitASizeIsAnInternalFailure) {
    EXPECT_THROW(KnnCollector(std::numeric_limits<std::size_t>::max(), 1.0f, 0.0f), InternalFailure);
    EXPECT_THROW(KnnCollector(std::numeric_limits<std::size_t>::max() / 4, 1.0f, 0.0f), InternalFailure);
}

TEST(CountCollector, BoundIsAlwaysTheSquaredRadiusAndNeverDone) {
    CountCollector c(3.0f, 2.0f);
    EXPECT_EQ(c.bound(), 9.0f);
    EXPECT_EQ(c.inv_max_dist(), 1.0f / 3.0f);
    for (int i = 0; i < 10; ++i) c.offer(0.0f, 0);
    EXPECT_EQ(c.bound(), 9.0f);
    EXPECT_FALSE(c.done());
    c.reset();
    EXPECT_EQ(c.total(), 0.0f);
}

// The expected totals are summed here in offer order with the weight computed
// the documented way: w = 1 − sqrt(d2) × (1 / radius), then powf(w, p) unless p = 1.
TEST(CountCollector, WeightedTotals) {
    const float max_dist = 3.0f;
    const float inv = 1.0f / max_dist;
    const std::vector<float> offered = {0.0f, 0.3f, 1.0f, 2.25f, 4.0f, 7.5f, 8.99f, 8.999999f};
    for (std::optional<float> p : {std::optional<float>{}, std::optional<float>{0.0f}, std::optional<float>{1.0f},
                                   std::optional<float>{2.5f}, std::optional<float>{0.3f}}) {
        CountCollector c(max_dist, p);
        float expected = 0.0f;
        for (float d2 : offered) {
            c.offer(d2, 0);
            float w = 1.0f - std::sqrt(d2) * inv;
            expected += !p ? 1.0f : *p == 1.0f ? w : ::powf(w, *p);
        }
        EXPECT_TRUE(same_bits(c.total(), expected)) << "p=" << (p ? *p : -1.0f) << " total " << c.total();
    }
    // p = 0 gives the plain count.
    CountCollector zero(max_dist, 0.0f);
    for (float d2 : offered) zero.offer(d2, 0);
    EXPECT_EQ(zero.total(), static_cast<float>(offered.size()));
}

TEST(CountCollector, NaNCandidates) {
    struct Case {
        std::optional<float> p;
        bool nan_total;
    };
    for (Case tc : {Case{std::nullopt, false}, Case{0.0f, false}, Case{1.0f, true}, Case{2.0f, true}}) {
        CountCollector c(1.0f, tc.p);
        c.offer(0.25f, 0);
        c.offer(POS_NAN, 1);
        if (tc.nan_total) {
            EXPECT_TRUE(std::isnan(c.total()));
        } else {
            EXPECT_EQ(c.total(), 2.0f);
        }
    }
}

TEST(CountCollector, PlainCountPlateausAt2To24) {
    CountCollector c(1.0f, std::nullopt);
    const std::uint32_t plateau = 16'777'216;
    for (std::uint32_t i = 0; i < plateau - 1; ++i) c.offer(0.0f, i);
    EXPECT_EQ(c.total(), 16'777'215.0f);
    c.offer(0.0f, 0);
    EXPECT_EQ(c.total(), 16'777'216.0f);
    for (int i = 0; i < 1000; ++i) c.offer(0.0f, 0);
    EXPECT_EQ(c.total(), 16'777'216.0f);
}

TEST(ToPoints, CopiesThroughAnyStrides) {
    // Rows of five floats, columns two apart; read forwards and backwards.
    std::vector<float> buffer(4 * 5);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i);
    buffer[0] = NEG_NAN;
    const auto* base = reinterpret_cast<const std::byte*>(buffer.data());
    PointTable forward{base, 4, 5 * sizeof(float), 2 * sizeof(float)};
    auto points = to_points(forward);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_TRUE(same_bits(points[0].x, NEG_NAN));
    EXPECT_EQ(points[1].x, 5.0f);
    EXPECT_EQ(points[1].y, 7.0f);
    EXPECT_EQ(points[1].z, 9.0f);

    PointTable backward{base + 3 * 5 * sizeof(float), 4, -static_cast<std::ptrdiff_t>(5 * sizeof(float)),
                        2 * sizeof(float)};
    auto reversed = to_points(backward);
    ASSERT_EQ(reversed.size(), 4u);
    EXPECT_EQ(reversed[0], (Point{15.0f, 17.0f, 19.0f}));
    EXPECT_EQ(reversed[3].y, 2.0f);

    // A stride that is not a multiple of four bytes.
    std::vector<std::byte> bytes(1 + 2 * 13);
    const float row0[3] = {1.5f, -2.5f, 3.5f};
    std::memcpy(bytes.data() + 1, row0, sizeof row0);
    PointTable unaligned{bytes.data() + 1, 1, 13, 4};
    EXPECT_EQ(to_points(unaligned)[0], (Point{1.5f, -2.5f, 3.5f}));

    EXPECT_TRUE(to_points(PointTable{}).empty());
}

TEST(ToPoints, ACallersTableIsRefusedWhereItsCopyIsNotFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<Point> rows;
        std::optional<NonFiniteRow> refused;
    };
    const Case cases[] = {
        {{{0, 0, 0}, {1, 2, 3}}, std::nullopt},
        {{{0, 0, 0}, {1, inf, 3}, {NEG_NAN, 0, 0}}, NonFiniteRow{1, false}},
        {{{0, 0, 0}, {1, 2, NEG_NAN}, {-inf, 0, 0}}, NonFiniteRow{1, true}},
    };
    for (const Case& tc : cases) {
        PointTable table = PointTable::of(tc.rows);
        table.refuse_non_finite = true;
        std::optional<NonFiniteRow> refused;
        try {
            EXPECT_EQ(to_points(table), tc.rows);
        } catch (const NonFiniteInput& input) {
            refused = input.found();
        }
        EXPECT_EQ(refused, tc.refused);
    }
}

}  // namespace
}  // namespace kesra::index
