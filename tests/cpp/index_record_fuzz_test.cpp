// Damaged records of every index kind: every outcome is a decoding failure, a
// named invariant failure, or an index whose searches run to the end. Never a
// crash, an internal failure or a read outside the input (run it under the
// sanitizers too).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "record_fixtures.hpp"

namespace kesra::testing {
namespace {

// A counting sink that also notes where every u64 (every count, and a graph's
// degree) starts in the record.
struct CountOffsetSink : CountingSink {
    std::vector<std::size_t> u64_offsets;
    void put_u64(std::uint64_t value) {
        u64_offsets.push_back(size());
        CountingSink::put_u64(value);
    }
};

template <class I>
std::vector<std::size_t> count_offsets(const I& index) {
    CountOffsetSink sink;
    serialize(index, sink);
    return sink.u64_offsets;
}

struct Outcomes {
    std::size_t decode_failures = 0;
    std::size_t faults = 0;
    std::size_t searched = 0;
};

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
    if (auto fault = validate(decoded.value())) {
        ASSERT_EQ(fault->message.rfind("invalid record: ", 0), 0u) << fault->message;
        ++outcomes.faults;
        return;
    }
    ASSERT_NO_THROW(answers(decoded.value(), queries, 0.4f, 4));
    ++outcomes.searched;
}

template <class I>
class EveryKindDamage : public ::testing::Test {};

using Kinds = ::testing::Types<VoxelGrid, KdTree, HybridGrid, KnnGraph>;
TYPED_TEST_SUITE(EveryKindDamage, Kinds);

TYPED_TEST(EveryKindDamage, DamagedRecordsFailCleanlyOrSearchSafely) {
    using I = TypeParam;
    auto points = random_cloud(150, 21);
    auto queries = random_cloud(20, 22);
    queries.push_back(points[3]);
    I built = Kind<I>::build(points, {0.4f, 1, 6, 4});
    const auto bytes = encode(built);
    const auto counts = count_offsets(built);
    ASSERT_FALSE(counts.empty());

    std::mt19937_64 rng(2024);
    Outcomes outcomes;
    for (int round = 0; round < 3000; ++round) {
        auto damaged = bytes;
        switch (rng() % 4) {
            case 0:  // one to three random bytes replaced
                for (int i = 0, changes = 1 + static_cast<int>(rng() % 3); i < changes; ++i)
                    damaged[rng() % damaged.size()] = static_cast<std::byte>(rng());
                break;
            case 1:  // one bit flipped
                damaged[rng() % damaged.size()] ^= static_cast<std::byte>(1u << (rng() % 8));
                break;
            case 2: {  // a count nudged by a little
                const std::size_t at = counts[rng() % counts.size()];
                const std::uint64_t value = load_le<std::uint64_t>(damaged.data() + at);
                const std::int64_t nudge = static_cast<std::int64_t>(rng() % 7) - 3;
                store_le(damaged.data() + at, value + static_cast<std::uint64_t>(nudge));
                break;
            }
            default: {  // a count inflated far beyond the input
                const std::size_t at = counts[rng() % counts.size()];
                const std::uint64_t inflated[] = {rng(), rng() >> 20, ~std::uint64_t{0}, std::uint64_t{1} << 63,
                                                  bytes.size()};
                store_le(damaged.data() + at, inflated[rng() % 5]);
                break;
            }
        }
        if (rng() % 8 == 0) damaged.resize(rng() % damaged.size());
        load_and_search<I>(damaged, queries, outcomes);
        if (::testing::Test::HasFatalFailure()) FAIL() << "round " << round;
    }
    // Every kind of outcome occurs, so the damage reaches past the decoder.
    EXPECT_GT(outcomes.decode_failures, 0u);
    EXPECT_GT(outcomes.faults, 0u);
    EXPECT_GT(outcomes.searched, 0u);
}

}  // namespace
}  // namespace kesra::testing
