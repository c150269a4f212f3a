// The engine record around the index records: its layout, its length, and the
// failures that belong to the engine's own fields.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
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

// Writes one engine record into a byte vector; the braced settings go in the order method, cells
// per radius, subtree threshold, graph degree.
std::vector<std::byte> engine_record(const AnyIndex& index, const Settings& s = {}) {
    return write_record([&](auto& sink) {
        serialize_engine(index, s.max_dist, {s.method, s.cells_per_radius, s.subtree_threshold, s.graph_degree}, sink);
    });
}

// Decodes a whole record and returns its error message, or "<ok>" when it loads; `word_max` is the
// largest value the reader takes as a machine-word size, so 0xFFFFFFFF acts as a 32-bit reader.
std::string decode_error(const std::vector<std::byte>& bytes, std::uint64_t word_max = SIZE_MAX) {
    Reader reader(bytes, word_max);
    auto decoded = deserialize_engine(reader);
    return decoded.ok() ? "<ok>" : decoded.error().message;
}

// The layout: a four-byte variant index at 0 (1 for the k-d tree), the empty tree's 24 zero bytes
// at 4 to 27, max_dist as little-endian f32 at 28, the method's eight-byte length at 32 and its
// bytes from 40, then cells_per_radius as four bytes at 46, subtree_threshold as eight at 50 and
// graph_degree as eight at 58, ending at 66.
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

// A subtree threshold of 2^40 needs the full eight-byte field, a graph degree of 0 is stored as it
// is, and the method is three bytes holding a multi-byte UTF-8 character.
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
        // The 36 fixed bytes are the four-byte variant index, four of max_dist, eight of method
        // length, four of cells_per_radius and eight each for threshold and degree; for example,
        // the empty k-d tree gives 36 + 6 + 24 = 66.
        EXPECT_EQ(bytes.size(), 36 + settings.method.size() + index_bytes);

        bytes.push_back(std::byte{0x77});  // not read
        Reader reader(bytes);
        auto decoded = deserialize_engine(reader);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        // Decoding stops right before the appended byte, so a record's end is found from its own
        // counts and not from the buffer's size.
        EXPECT_EQ(reader.position(), bytes.size() - 1);
        const EngineFields& fields = decoded.value();
        ASSERT_EQ(fields.index.index(), index.index());
        std::visit([&](const auto& kind) { expect_equal(kind, std::get<std::decay_t<decltype(kind)>>(index)); },
                   fields.index);
        EXPECT_TRUE(validate(fields.index).ok());
        EXPECT_EQ(fields.max_dist, settings.max_dist);
        EXPECT_EQ(fields.settings.method, settings.method);
        EXPECT_EQ(fields.settings.cells_per_radius, settings.cells_per_radius);
        EXPECT_EQ(fields.settings.subtree_threshold, settings.subtree_threshold);
        EXPECT_EQ(fields.settings.graph_degree, settings.graph_degree);
    }
}

TEST(EngineRecord, FailuresOfTheEngineFields) {
    const auto good = engine_record(AnyIndex(Kind<KdTree>::build({}, {})));  // method at 32 … 45
    // Copies the good record and overwrites consecutive bytes starting at `at`.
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
    // A method length of 27 or more runs past the input, which gives an io error with an empty
    // message; a lead byte 0xC3 followed by ASCII, or at the string's last byte, fails the UTF-8
    // check at that byte's index; on a 32-bit reader an eight-byte setting of 2^32 or a size count
    // of 2^32 is refused, while 0xFFFFFFFF passes.
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes, c.word_max), c.message);

    // Cut anywhere: inside the method's bytes its count exceeds the input,
    // everywhere else a fixed-width field or count runs out.
    for (std::size_t length = 0; length < good.size(); ++length) {
        std::vector<std::byte> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        // At length 40 the method's count is whole but none of its six bytes are present, so this
        // range starts at 40 and not 41.
        const bool inside_method = length >= 40 && length < 46;
        EXPECT_EQ(decode_error(cut), inside_method ? "io error: " : "io error: unexpected end of file")
            << "length " << length;
    }
}

// The engine fields a construction with these settings stores beside its index.
EngineFields built_engine(std::size_t kind, const std::vector<Point>& points, const BuildSettings& b) {
    // The switch order (0 voxel grid, 1 k-d tree, 2 hybrid, 3 and above graph) must match
    // KIND_NAMES, because the stored method is taken from there and validation compares it with
    // the index kind.
    AnyIndex index = [&]() -> AnyIndex {
        switch (kind) {
            case 0: return Kind<VoxelGrid>::build(points, b);
            case 1: return Kind<KdTree>::build(points, b);
            case 2: return Kind<HybridGrid>::build(points, b);
            default: return Kind<KnnGraph>::build(points, b);
        }
    }();
    return {std::move(index), b.max_dist,
            {std::string(KIND_NAMES[kind]), b.cells_per_radius, b.subtree_threshold, b.graph_degree}};
}

// Gives nullopt when the fields validate, otherwise the error message.
std::optional<std::string> fault_of(const EngineFields& fields) {
    auto checked = validate(fields);
    return checked.ok() ? std::nullopt : std::optional<std::string>(checked.error().message);
}

TEST(EngineRecordChecks, EveryEngineThisSystemBuildsLoads) {
    const auto points = random_cloud(400, 41);
    // Radii whose division by r rounds, a subnormal one whose cell size rounds
    // to 0 (and whose reciprocal is infinite), and floors of 0.
    const BuildSettings settings[] = {
        {0.1f, 3, 64, 16}, {0.3f, 7, 0, 0}, {1.4e-45f, 3, 1, 1}, {1e-45f, 1, 5, 2},
        {3e38f, 2, 2, 3},  {0.25f, 0, 8, 5}, {0.7f, 1, 1000, 1},
    };
    // Each setting is built as each of the four kinds, written, read back and validated, so a
    // round trip must keep every rounded cell size and reciprocal unchanged to the bit.
    for (const BuildSettings& b : settings) {
        for (std::size_t kind = 0; kind < 4; ++kind) {
            const EngineFields fields = built_engine(kind, points, b);
            auto bytes = write_record([&](auto& sink) {
                serialize_engine(fields.index, fields.max_dist, fields.settings, sink);
            });
            Reader reader(bytes);
            auto decoded = deserialize_engine(reader);
            ASSERT_TRUE(decoded.ok()) << decoded.error().message;
            EXPECT_EQ(fault_of(decoded.value()), std::nullopt) << KIND_NAMES[kind] << " max_dist " << b.max_dist;
        }
    }
    // The k-d tree takes none of the grid settings, so none is held against it.
    EXPECT_EQ(fault_of(built_engine(1, points, {0.5f, 0xFFFFFFFFu, 0, 0})), std::nullopt);
}

TEST(EngineRecordChecks, FieldsThatContradictTheIndexAreNamed) {
    const auto points = random_cloud(400, 42);
    const BuildSettings b{0.3f, 1, 6, 4};
    using Change = std::function<void(EngineFields&)>;
    struct Case {
        std::size_t kind;
        const char* fault;  // after "invalid record: "; nullptr: loads
        Change change;
        std::size_t built_threshold = 6;
    };
    // Returns the voxel grid inside a voxel, hybrid or graph index; it is called only for kinds 0,
    // 2 and 3, since on a k-d tree std::get would throw bad_variant_access.
    auto grid_of = [](EngineFields& f) -> VoxelGrid& {
        if (auto* g = std::get_if<VoxelGrid>(&f.index)) return *g;
        if (auto* h = std::get_if<HybridGrid>(&f.index)) return h->grid;
        return std::get<KnnGraph>(f.index).entry_index.grid;
    };
    const char* const max_dist = "max_dist is not a positive finite number";
    const char* const method = "method does not name the index kind";
    const char* const cell_size = "cell_size is not max_dist / max(cells_per_radius, 1)";
    const char* const dense = "the cells with a subtree are not the cells above subtree_threshold";
    std::vector<Case> cases;
    for (std::size_t kind = 0; kind < 4; ++kind) {
        for (float bad : {0.0f, -0.0f, -0.3f, INFINITY, -INFINITY, NAN})
            cases.push_back({kind, max_dist, [bad](EngineFields& f) { f.max_dist = bad; }});
        cases.push_back({kind, method, [](EngineFields& f) {
                             f.settings.method = f.settings.method == "voxel" ? "kdtree" : "voxel";
                         }});
        // Subtracting 32 capitalises the lowercase first letter, so the name check is
        // case-sensitive; the next case shows that trailing whitespace is not trimmed either.
        cases.push_back({kind, method, [](EngineFields& f) {
                             f.settings.method[0] = static_cast<char>(f.settings.method[0] - 32);
                         }});
        cases.push_back({kind, method, [](EngineFields& f) { f.settings.method += " "; }});
    }
    for (std::size_t kind : {0u, 2u, 3u}) {
        // A radius one float step away gives another cell size; so does another r.
        cases.push_back({kind, cell_size, [](EngineFields& f) { f.max_dist = std::nextafter(f.max_dist, 1.0f); }});
        cases.push_back({kind, cell_size, [](EngineFields& f) { f.settings.cells_per_radius = 2; }});
        // With r at 2^31 the expected cell size is far smaller than the stored one.
        cases.push_back({kind, cell_size, [](EngineFields& f) { f.settings.cells_per_radius = 0x80000000u; }});
        // 0 acts as 1.
        cases.push_back({kind, nullptr, [](EngineFields& f) { f.settings.cells_per_radius = 0; }});
        cases.push_back({kind, "inv_cell_size is not 1 / cell_size",
                         [&](EngineFields& f) {
                             // One float step toward zero is enough for the reciprocal to be
                             // named.
                             float& inv = grid_of(f).inv_cell_size;
                             inv = std::nextafter(inv, 0.0f);
                         }});
        // Another radius's complete list, and the settings' r with its list,
        // but a cell size computed from the wrong r.
        cases.push_back({kind, "neighbour_offsets is not the list for max(cells_per_radius, 1)",
                         [&](EngineFields& f) { grid_of(f).neighbour_offsets = _neighbour_offsets(2); }});
        // The settings and the neighbour list now agree on r = 2, but the stored cell size still
        // comes from r = 1, and the cell-size fault is the one reported.
        cases.push_back({kind, cell_size, [&](EngineFields& f) {
                             f.settings.cells_per_radius = 2;
                             grid_of(f).neighbour_offsets = _neighbour_offsets(2);
                         }});
        cases.push_back({kind, "a search point has a NaN coordinate",
                         [&](EngineFields& f) { grid_of(f).points[17].y = NAN; }});
    }
    for (std::size_t kind : {2u, 3u}) {
        // Subtrees for cells at or below the threshold, or none for cells above it.
        cases.push_back({kind, dense, [](EngineFields& f) { f.settings.subtree_threshold = 0; }});
        cases.push_back({kind, dense, [](EngineFields& f) { f.settings.subtree_threshold = 1000; }});
        // The threshold's floor: 0 acts as 1, so a grid built with 1 loads with 0.
        cases.push_back({kind, nullptr, [](EngineFields& f) { f.settings.subtree_threshold = 0; }, 1});
        // A grid built with threshold 1 has subtrees in cells of two points, which a threshold of
        // 2 rules out.
        cases.push_back({kind, dense, [](EngineFields& f) { f.settings.subtree_threshold = 2; }, 1});
    }
    // The graph was built with degree 4, so both 5 and 0 (which acts as 1) contradict it.
    cases.push_back({3, "degree is not max(graph_degree, 1)", [](EngineFields& f) { f.settings.graph_degree = 5; }});
    cases.push_back({3, "degree is not max(graph_degree, 1)", [](EngineFields& f) { f.settings.graph_degree = 0; }});
    // The tree takes any grid settings, but its own points and splits are checked.
    cases.push_back({1, nullptr, [](EngineFields& f) {
                         f.settings.cells_per_radius = 9;
                         f.settings.subtree_threshold = 0;
                         f.settings.graph_degree = 1u << 20;
                     }});
    cases.push_back({1, "a search point has a NaN coordinate",
                     [](EngineFields& f) { std::get<KdTree>(f.index).points[5].z = NAN; }});

    for (const Case& c : cases) {
        BuildSettings built = b;
        built.subtree_threshold = c.built_threshold;
        EngineFields fields = built_engine(c.kind, points, built);
        // Each case first checks that the unchanged build validates, so the fault named afterwards
        // comes from the change alone.
        ASSERT_EQ(fault_of(fields), std::nullopt);
        c.change(fields);
        const auto fault = fault_of(fields);
        if (c.fault == nullptr) {
            EXPECT_EQ(fault, std::nullopt) << KIND_NAMES[c.kind];
        } else {
            EXPECT_EQ(fault, std::optional<std::string>(std::string("invalid record: ") + c.fault))
                << KIND_NAMES[c.kind];
        }
    }
}

}  // namespace
}  // namespace kesra::testing
