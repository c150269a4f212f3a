// The engine record around the index records: its layout, its length, and the
// failures that belong to the engine's own fields.
#include <gtest/gtest.h>

#include <string>

#include "index/engine_record.hpp"
#include "record_fixtures.hpp"

namespace kesra::testing {
namespace {

struct Settings {
    float max_dist = 1.5f;
    std::string method = "kdtree";
    std::uint32_t cells_per_radius = 2;
    std::size_t subtree_threshold = 64;
    std::size_t graph_degree = 16;
};

std::vector<std::byte> engine_record(const AnyIndex& index, const Settings& s = {}) {
    return write_record([&](auto& sink) {
        serialize_engine(index, s.max_dist, s.method, s.cells_per_radius, s.subtree_threshold, s.graph_degree,
                         sink);
    });
}

std::string decode_error(const std::vector<std::byte>& bytes, std::uint64_t word_max = SIZE_MAX) {
    Reader reader(bytes, word_max);
    auto decoded = deserialize_engine(reader);
    return decoded.ok() ? "<ok>" : decoded.error().message;
}

TEST(EngineRecord, EmptyKdTreeEngineIs66Bytes) {
    auto bytes = engine_record(AnyIndex(Kind<KdTree>::build({}, {})));
    ASSERT_EQ(bytes.size(), 66u);
    std::vector<std::byte> expected(66, std::byte{0});
    expected[0] = std::byte{1};
    store_le(expected.data() + 28, std::bit_cast<std::uint32_t>(1.5f));
    expected[32] = std::byte{6};
    std::memcpy(expected.data() + 40, "kdtree", 6);
    expected[46] = std::byte{2};
    expected[50] = std::byte{64};
    expected[58] = std::byte{16};
    EXPECT_EQ(bytes, expected);
}

TEST(EngineRecord, EveryKindRoundTripsWithItsSettings) {
    auto points = random_cloud(500, 31);
    const BuildSettings build{0.3f, 2, 8, 5};
    const AnyIndex kinds[] = {Kind<VoxelGrid>::build(points, build), Kind<KdTree>::build(points, build),
                              Kind<HybridGrid>::build(points, build), Kind<KnnGraph>::build(points, build)};
    const Settings settings{0.3f, "h\xC3\xA9", 2, std::size_t{1} << 40, 0};
    for (const AnyIndex& index : kinds) {
        auto bytes = engine_record(index, settings);
        const std::size_t index_bytes =
            std::visit([](const auto& kind) { return Kind<std::decay_t<decltype(kind)>>::record_length(kind); }, index);
        EXPECT_EQ(bytes.size(), 36 + settings.method.size() + index_bytes);

        bytes.push_back(std::byte{0x77});  // not read
        Reader reader(bytes);
        auto decoded = deserialize_engine(reader);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(reader.position(), bytes.size() - 1);
        const EngineFields& fields = decoded.value();
        ASSERT_EQ(fields.index.index(), index.index());
        std::visit([&](const auto& kind) { expect_equal(kind, std::get<std::decay_t<decltype(kind)>>(index)); },
                   fields.index);
        EXPECT_FALSE(validate(fields.index).has_value());
        EXPECT_EQ(fields.max_dist, settings.max_dist);
        EXPECT_EQ(fields.method, settings.method);
        EXPECT_EQ(fields.cells_per_radius, settings.cells_per_radius);
        EXPECT_EQ(fields.subtree_threshold, settings.subtree_threshold);
        EXPECT_EQ(fields.graph_degree, settings.graph_degree);
    }
}

TEST(EngineRecord, FailuresOfTheEngineFields) {
    const auto good = engine_record(AnyIndex(Kind<KdTree>::build({}, {})));  // method at 32 … 45
    auto with = [&](std::size_t at, std::initializer_list<unsigned> replacement) {
        auto bytes = good;
        for (unsigned b : replacement) bytes[at++] = static_cast<std::byte>(b);
        return bytes;
    };
    struct Case {
        std::vector<std::byte> bytes;
        std::string message;
        std::uint64_t word_max = SIZE_MAX;
    };
    const std::uint64_t word32 = 0xFFFFFFFFull;
    const Case cases[] = {
        {with(0, {4}), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {with(0, {0xFF, 0xFF, 0xFF, 0xFF}), "invalid value: integer `4294967295`, expected variant index 0 <= i < 4"},
        {with(32, {27}), "io error: "},
        {with(32, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "io error: "},
        {with(45, {0xC3}), "string is not valid utf8: incomplete utf-8 byte sequence from index 5"},
        {with(42, {0xC3}), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
        {with(41, {0xC3, 0x41}), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {with(40, {0x80}), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {with(40, {0xF0, 0x90, 0x80, 0x41}), "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
        // A reader with a 32-bit machine word.
        {with(58, {0, 0, 0, 0, 1}), "invalid value: integer `4294967296`, expected usize", word32},
        {with(50, {0, 0, 0, 0, 1}), "invalid value: integer `4294967296`, expected usize", word32},
        {with(50, {0xFF, 0xFF, 0xFF, 0xFF}), "<ok>", word32},
        {with(32, {0, 0, 0, 0, 1}), "Invalid size 4294967296: sizes must fit a usize (0 to 4294967295)", word32},
        {with(4, {0, 0, 0, 0, 1}), "Invalid size 4294967296: sizes must fit a usize (0 to 4294967295)", word32},
        // A 64-bit reader takes every eight-byte value.
        {with(50, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "<ok>"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes, c.word_max), c.message);

    // Cut anywhere: inside the method's bytes its count exceeds the input,
    // everywhere else a fixed-width field or count runs out.
    for (std::size_t length = 0; length < good.size(); ++length) {
        std::vector<std::byte> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        const bool inside_method = length >= 40 && length < 46;
        EXPECT_EQ(decode_error(cut), inside_method ? "io error: " : "io error: unexpected end of file")
            << "length " << length;
    }
}

}  // namespace
}  // namespace kesra::testing
