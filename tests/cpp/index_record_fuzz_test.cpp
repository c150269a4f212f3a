// Damaged records of every index kind, alone and inside an engine record:
// every outcome is a decoding failure, a named invariant failure, or an index
// that answers like a built one: the exact kinds exactly (against a brute force
// over the points they loaded), the graph with searches that run to the end.
// Never a crash, an internal failure or a read outside the input (run it under
// the sanitizers too).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "index/engine_record.hpp"
#include "record_fixtures.hpp"

namespace kesra::testing {
namespace {

// A counting sink that also notes where every u64 (every count, a graph's
// degree and the engine's machine-word settings) starts in the record.
struct CountOffsetSink : CountingSink {
    std::vector<std::size_t> u64_offsets;
    void put_u64(std::uint64_t value) {
        u64_offsets.push_back(size());
        CountingSink::put_u64(value);
    }
};

template <class Walk>
std::vector<std::size_t> count_offsets(Walk&& walk) {
    CountOffsetSink sink;
    walk(sink);
    return sink.u64_offsets;
}

struct Outcomes {
    std::size_t decode_failures = 0;
    std::size_t faults = 0;
    std::size_t searched = 0;
};

constexpr std::size_t K = 6;

// Random bytes, a bit flip, a count nudged or inflated far beyond the input,
// and now and then a cut.
std::vector<std::byte> damaged(const std::vector<std::byte>& bytes, const std::vector<std::size_t>& counts,
                               std::mt19937_64& rng) {
    auto out = bytes;
    switch (rng() % 4) {
        case 0:  // one to three random bytes replaced
            for (int i = 0, changes = 1 + static_cast<int>(rng() % 3); i < changes; ++i)
                out[rng() % out.size()] = static_cast<std::byte>(rng());
            break;
        case 1:  // one bit flipped
            out[rng() % out.size()] ^= static_cast<std::byte>(1u << (rng() % 8));
            break;
        case 2: {  // a count nudged by a little
            const std::size_t at = counts[rng() % counts.size()];
            const std::uint64_t value = load_le<std::uint64_t>(out.data() + at);
            const std::int64_t nudge = static_cast<std::int64_t>(rng() % 7) - 3;
            store_le(out.data() + at, value + static_cast<std::uint64_t>(nudge));
            break;
        }
        default: {  // a count inflated far beyond the input
            const std::size_t at = counts[rng() % counts.size()];
            const std::uint64_t inflated[] = {rng(), rng() >> 20, ~std::uint64_t{0}, std::uint64_t{1} << 63,
                                              bytes.size()};
            store_le(out.data() + at, inflated[rng() % 5]);
            break;
        }
    }
    if (rng() % 8 == 0) out.resize(rng() % out.size());
    return out;
}

// A loaded index answers as a built one would: exactly for the exact kinds.
template <class I>
void expect_answers_of_a_built_index(const I& index, const std::vector<Point>& queries, float max_dist) {
    if constexpr (std::is_same_v<I, KnnGraph>) {
        ASSERT_NO_THROW(answers(index, queries, max_dist, K));
    } else {
        expect_exact_answers(index, queries, max_dist, K);
    }
}

const BuildSettings SETTINGS{0.4f, 1, 6, 4};

template <class I>
void load_and_search(const std::vector<std::byte>& bytes, const std::vector<Point>& queries, Outcomes& outcomes) {
    Reader reader(bytes);
    auto decoded = Kind<I>::decode(reader);
    if (!decoded.ok()) {
        ASSERT_EQ(decoded.error().message, "io error: unexpected end of file");
        ++outcomes.decode_failures;
        return;
    }
    ASSERT_LE(reader.position(), bytes.size());
    const IndexSettings settings{SETTINGS.max_dist, SETTINGS.cells_per_radius, SETTINGS.subtree_threshold,
                                 SETTINGS.graph_degree};
    if (auto checked = validate(decoded.value(), settings); !checked.ok()) {
        ASSERT_EQ(checked.error().message.rfind("invalid record: ", 0), 0u) << checked.error().message;
        ++outcomes.faults;
        return;
    }
    expect_answers_of_a_built_index(decoded.value(), queries, SETTINGS.max_dist);
    ++outcomes.searched;
}

// The same for a whole engine record, whose radius, name and settings may be
// damaged as well; a clean load answers with the radius it loaded.
template <class I>
void load_engine_and_search(const std::vector<std::byte>& bytes, const std::vector<Point>& queries,
                            Outcomes& outcomes) {
    Reader reader(bytes);
    auto decoded = deserialize_engine(reader);
    if (!decoded.ok()) {
        ASSERT_FALSE(decoded.error().message.empty());
        ++outcomes.decode_failures;
        return;
    }
    if (auto checked = validate(decoded.value()); !checked.ok()) {
        ASSERT_EQ(checked.error().message.rfind("invalid record: ", 0), 0u) << checked.error().message;
        ++outcomes.faults;
        return;
    }
    const EngineFields& fields = decoded.value();
    ASSERT_TRUE(std::holds_alternative<I>(fields.index)) << "a clean load of another kind";
    expect_answers_of_a_built_index(std::get<I>(fields.index), queries, fields.max_dist);
    ++outcomes.searched;
}

template <class I>
class EveryKindDamage : public ::testing::Test {};

using Kinds = ::testing::Types<VoxelGrid, KdTree, HybridGrid, KnnGraph>;
TYPED_TEST_SUITE(EveryKindDamage, Kinds);

// Queries around the cloud, and at three of its points.
std::vector<Point> probe(const std::vector<Point>& points) {
    auto queries = random_cloud(20, 22);
    for (std::size_t i : {3u, 77u, 149u}) queries.push_back(points[i]);
    return queries;
}

TYPED_TEST(EveryKindDamage, DamagedRecordsFailCleanlyOrAnswerExactly) {
    using I = TypeParam;
    auto points = random_cloud(150, 21);
    const auto queries = probe(points);
    I built = Kind<I>::build(points, SETTINGS);
    const auto bytes = encode(built);
    const auto counts = count_offsets([&](auto& sink) { serialize(built, sink); });
    ASSERT_FALSE(counts.empty());

    std::mt19937_64 rng(2024);
    Outcomes outcomes;
    load_and_search<I>(bytes, queries, outcomes);
    ASSERT_EQ(outcomes.searched, 1u) << "the record as written loads";
    for (int round = 0; round < 3000; ++round) {
        load_and_search<I>(damaged(bytes, counts, rng), queries, outcomes);
        if (::testing::Test::HasFatalFailure()) FAIL() << "round " << round;
    }
    // Every kind of outcome occurs, so the damage reaches past the decoder.
    EXPECT_GT(outcomes.decode_failures, 0u);
    EXPECT_GT(outcomes.faults, 0u);
    EXPECT_GT(outcomes.searched, 1u);
}

TYPED_TEST(EveryKindDamage, DamagedEngineRecordsFailCleanlyOrAnswerExactly) {
    using I = TypeParam;
    auto points = random_cloud(150, 23);
    const auto queries = probe(points);
    const AnyIndex built(Kind<I>::build(points, SETTINGS));
    const std::string method(KIND_NAMES[built.index()]);
    auto walk = [&](auto& sink) {
        serialize_engine(built, SETTINGS.max_dist,
                         {method, SETTINGS.cells_per_radius, SETTINGS.subtree_threshold, SETTINGS.graph_degree}, sink);
    };
    const auto bytes = write_record(walk);
    const auto counts = count_offsets(walk);

    std::mt19937_64 rng(2025);
    Outcomes outcomes;
    load_engine_and_search<I>(bytes, queries, outcomes);
    ASSERT_EQ(outcomes.searched, 1u) << "the record as written loads";
    for (int round = 0; round < 3000; ++round) {
        load_engine_and_search<I>(damaged(bytes, counts, rng), queries, outcomes);
        if (::testing::Test::HasFatalFailure()) FAIL() << "round " << round;
    }
    EXPECT_GT(outcomes.decode_failures, 0u);
    EXPECT_GT(outcomes.faults, 0u);
    EXPECT_GT(outcomes.searched, 1u);
}

}  // namespace
}  // namespace kesra::testing
