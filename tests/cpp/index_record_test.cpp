// Records of the four index kinds: fixed layouts, lengths, round trips, the
// reading rules for the cell map, and the invariant checks of decoded indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "record_fixtures.hpp"

namespace kesra::testing {
namespace {

// Turns each value into one std::byte in the order given, so expected records can be written as
// byte lists.
std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Node is 13 bytes: the float 1.0f as 00 00 80 3F, the one-byte split_dim 2, then the two u32
// fields, each low byte first (0x04030201 becomes 01 02 03 04).
TEST(NodeRecord, ThirteenBytesInDeclaredOrder) {
    const Node node{1.0f, 2, 0x04030201u, 0x0D0C0B0Au};
    auto bytes = write_record([&](auto& sink) { serialize(node, sink); });
    EXPECT_EQ(bytes, bytes_of({0x00, 0x00, 0x80, 0x3F, 0x02, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}));
    Reader reader(bytes);
    EXPECT_EQ(deserialize_node(reader).value(), node);
    // One byte short of the record cuts the last u32, which must fail as end of input rather than
    // decode a partial node.
    Reader short_reader(std::span<const std::byte>(bytes).first(12));
    EXPECT_EQ(deserialize_node(short_reader).error().message, "io error: unexpected end of file");
}

// With no points the tree writes three u64 counts, all zero: 3 × 8 = 24 bytes.
TEST(KdTreeRecord, EmptyTreeIsThreeZeroCounts) {
    auto tree = Kind<KdTree>::build({}, {});
    EXPECT_EQ(encode(tree), std::vector<std::byte>(24, std::byte{0}));
}

TEST(VoxelGridRecord, EmptyGridWithOneCellPerRadius) {
    BuildSettings settings;
    settings.max_dist = 2.0f;
    auto grid = Kind<VoxelGrid>::build({}, settings);
    auto bytes = encode(grid);
    // 384 = 2 floats (8) + three zero counts (24) + cell_starts count and its one u32 (12) + empty
    // cell_lookup count (8) + offsets count (8) + 27 offsets × 12 bytes (324).
    ASSERT_EQ(bytes.size(), 384u);

    Reader reader(bytes);
    EXPECT_EQ(reader.f32().value(), 2.0f);
    // The second float is the reciprocal of a cell size equal to the radius: 1 / 2.0 = 0.5.
    EXPECT_EQ(reader.f32().value(), 0.5f);
    for (int field = 0; field < 3; ++field) EXPECT_EQ(reader.u64().value(), 0u);  // points, rows, cells
    // cell_starts always holds one entry more than the cells, so zero cells still write a count of
    // 1 and a single 0.
    EXPECT_EQ(reader.u64().value(), 1u);                                           // cell_starts = [0]
    EXPECT_EQ(reader.u32().value(), 0u);
    EXPECT_EQ(reader.u64().value(), 0u);  // cell_lookup
    // A reach of one cell in each direction on each axis gives 3 × 3 × 3 = 27 offsets, each
    // written as three i32.
    EXPECT_EQ(reader.u64().value(), 27u);
    auto expected = _neighbour_offsets(1);
    for (const CellKey& offset : expected) {
        EXPECT_EQ(reader.i32().value(), offset.x);
        EXPECT_EQ(reader.i32().value(), offset.y);
        EXPECT_EQ(reader.i32().value(), offset.z);
    }
    // Nothing may be left once the last offset is read.
    EXPECT_EQ(reader.remaining(), 0u);
}

// ---- every kind ------------------------------------------------------------

template <class I>
class EveryKindRecord : public ::testing::Test {};

using Kinds = ::testing::Types<VoxelGrid, KdTree, HybridGrid, KnnGraph>;
// Each typed test below runs once for each of the four index kinds.
TYPED_TEST_SUITE(EveryKindRecord, Kinds);

// One build case: how many random points, and the settings passed to the build.
struct Build {
    std::size_t points;
    BuildSettings settings;
};

// Point counts run from none and one up to a few thousand so empty, one-leaf and many-level
// indexes are all encoded, each with its own settings.
const Build BUILDS[] = {
    {0, {}},
    {1, {}},
    {17, {0.5f, 0, 0, 0}},
    {700, {0.2f, 2, 8, 4}},
    {3000, {0.35f, 1, 16, 8}},
    {2500, {0.1f, 3, 64, 1}},
};

TYPED_TEST(EveryKindRecord, LengthFormulaRoundTripAndSameAnswers) {
    using I = TypeParam;
    for (const Build& b : BUILDS) {
        SCOPED_TRACE("points " + std::to_string(b.points));
        // The seed depends on the point count, so each case builds from a different cloud.
        auto points = random_cloud(b.points, 7 + static_cast<std::uint32_t>(b.points));
        I built = Kind<I>::build(points, b.settings);
        auto bytes = encode(built);
        // The length computed without writing must match the bytes actually written.
        EXPECT_EQ(bytes.size(), Kind<I>::record_length(built));
        EXPECT_EQ(encode(built), bytes) << "writing one index twice gives the same bytes";

        // Bytes after the record are not read.
        auto padded = bytes;
        // Five filler bytes after the record; the decoder must stop at the record's end and leave
        // them unread.
        padded.insert(padded.end(), 5, std::byte{0xA5});
        Reader reader(padded);
        auto decoded = Kind<I>::decode(reader);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(reader.position(), bytes.size());
        // Compared field by field, since the bytes alone may differ in map order once written
        // again.
        expect_equal(decoded.value(), built);
        EXPECT_TRUE(validate(decoded.value()).ok());

        // Written again, only the order of the cell map's entries may differ.
        auto again = encode(decoded.value());
        // Only the length is compared, as a rewritten cell map may list its entries in another
        // order.
        EXPECT_EQ(again.size(), bytes.size());
        Reader again_reader(again);
        expect_equal(Kind<I>::decode(again_reader).value(), built);

        auto queries = random_cloud(300, 99);
        // 300 queries with a fixed seed must give the same answers from the decoded index as from
        // the built one.
        EXPECT_EQ(answers(decoded.value(), queries, b.settings.max_dist), answers(built, queries, b.settings.max_dist));
    }
}

// Every proper prefix, from zero bytes to one short of the whole, must fail with the end-of-input
// error and no other, so no cut point is taken for a complete or an invalid record.
TYPED_TEST(EveryKindRecord, EveryTruncationEndsTheInput) {
    using I = TypeParam;
    auto points = random_cloud(60, 3);
    I built = Kind<I>::build(points, {0.4f, 1, 4, 3});
    auto bytes = encode(built);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        Reader reader(std::span<const std::byte>(bytes).first(length));
        auto decoded = Kind<I>::decode(reader);
        ASSERT_FALSE(decoded.ok()) << "length " << length;
        ASSERT_EQ(decoded.error().message, "io error: unexpected end of file") << "length " << length;
    }
}

// ---- the cell map -----------------------------------------------------------

// A grid record with the given cell map entries in place of the grid's own.
std::vector<std::byte> grid_record_with_lookup(const VoxelGrid& grid,
                                               const std::vector<std::pair<CellKey, std::uint32_t>>& entries) {
    // The count is taken from entries.size(), so it always matches the entries that follow; only
    // the map's content departs from the grid's.
    return write_record([&](auto& sink) {
        serialize_before_lookup(grid, sink);
        put_count(sink, entries.size());
        for (const auto& [cell, index] : entries) {
            put_cell(sink, cell);
            sink.put_u32(index);
        }
        put_cell_list(sink, std::span<const CellKey>(grid.neighbour_offsets));
    });
}

TEST(VoxelGridRecord, RepeatedMapKeyKeepsTheLaterEntry) {
    // With a radius of 0.5 the cells are 0.5 wide, so x = 0.1 and x = 0.9 fall in two different
    // cells.
    auto grid = Kind<VoxelGrid>::build({{0.1f, 0.1f, 0.1f}, {0.9f, 0.1f, 0.1f}}, {0.5f});
    ASSERT_EQ(grid.cell_coords.size(), 2u);
    const CellKey a = grid.cell_coords[0], b = grid.cell_coords[1];
    // Entries a→1, b→1, a→0: the later a→0 replaces a→1, leaving a→0 and b→1, which is the grid's
    // own map.
    auto bytes = grid_record_with_lookup(grid, {{a, 1}, {b, 1}, {a, 0}});
    Reader reader(bytes);
    auto decoded = deserialize_voxel_grid(reader);
    ASSERT_TRUE(decoded.ok());
    // The repeated key collapses into one entry.
    EXPECT_EQ(decoded.value().cell_lookup.size(), 2u);
    EXPECT_EQ(decoded.value().cell_lookup.find(a), 0u);
    EXPECT_TRUE(validate(decoded.value()).ok());

    // The other way round the map ends wrong, which the checks reject.
    auto wrong = grid_record_with_lookup(grid, {{a, 0}, {b, 1}, {a, 1}});
    // Here a→0 is replaced by a→1, so both cells map to 1 and decoding succeeds but validation
    // fails.
    Reader wrong_reader(wrong);
    EXPECT_EQ(validate(deserialize_voxel_grid(wrong_reader).value()).error().message,
              "invalid record: cell_lookup does not map every cell to its index");
}

TEST(VoxelGridRecord, CellMapListingsAreComparedWithTheCells) {
    auto grid = Kind<VoxelGrid>::build(random_cloud(400, 11), {0.3f});
    const std::size_t cells = grid.cell_coords.size();
    ASSERT_GT(cells, 4u);
    using Entries = std::vector<std::pair<CellKey, std::uint32_t>>;
    Entries exact;
    // The exact map sends cell j to index j.
    for (std::size_t j = 0; j < cells; ++j) exact.push_back({grid.cell_coords[j], static_cast<std::uint32_t>(j)});
    auto changed = [&](auto change) {
        Entries entries = exact;
        change(entries);
        return entries;
    };
    struct Case {
        const char* fault;  // nullptr: a valid record
        Entries entries;
    };
    // Dropping an entry, adding an unknown key or emptying the map changes the size and fails the
    // count check, whereas renaming a key, repeating an index or using the index equal to the cell
    // count keeps the size and fails the mapping check.
    const Case cases[] = {
        {nullptr, exact},
        // Any order of the same entries is the same map.
        {nullptr, changed([](Entries& e) { std::reverse(e.begin(), e.end()); })},
        {nullptr, changed([](Entries& e) { std::swap(e[0], e[3]); })},
        {"cell_lookup does not hold one entry per cell", changed([](Entries& e) { e.erase(e.begin()); })},
        {"cell_lookup does not hold one entry per cell",
         changed([](Entries& e) { e.push_back({CellKey{1000, 0, 0}, 0u}); })},
        {"cell_lookup does not hold one entry per cell", Entries{}},
        {"cell_lookup does not map every cell to its index", changed([](Entries& e) { e[3].second = 2; })},
        {"cell_lookup does not map every cell to its index",
         changed([](Entries& e) { e[0].first = CellKey{1000, 0, 0}; })},
        {"cell_lookup does not map every cell to its index",
         changed([&](Entries& e) { e[1].second = static_cast<std::uint32_t>(cells); })},
    };
    for (const Case& c : cases) {
        auto bytes = grid_record_with_lookup(grid, c.entries);
        Reader reader(bytes);
        auto decoded = deserialize_voxel_grid(reader);
        // Decoding accepts every one of these maps; judging their content is left to validate.
        ASSERT_TRUE(decoded.ok());
        auto checked = validate(decoded.value());
        if (c.fault == nullptr) {
            EXPECT_TRUE(checked.ok()) << checked.error().message;
            // A valid listing in any order decodes to a map equal to the built one.
            EXPECT_TRUE(decoded.value().cell_lookup == grid.cell_lookup);
        } else {
            ASSERT_FALSE(checked.ok()) << c.fault;
            EXPECT_EQ(checked.error().message, std::string("invalid record: ") + c.fault);
        }
    }
}

TEST(VoxelGridRecord, InflatedCountsFailWithoutAllocating) {
    auto grid = Kind<VoxelGrid>::build(random_cloud(40, 5), {0.5f});
    auto bytes = encode(grid);
    // Offsets of the counts of points, original_indices, cell_coords, cell_starts,
    // cell_lookup and neighbour_offsets in this record.
    const std::size_t n = grid.points.size(), c = grid.cell_coords.size();
    // Layout after the two floats: points are 12 bytes each and indices 4, so the original_indices
    // count sits at 8 + 8 + 12n; cell keys take 12 bytes and cell_starts c + 1 u32, giving 40 +
    // 16n + 16c + 4 for the cell_lookup count; each lookup entry is 12 + 4 = 16 bytes, giving 48 +
    // 16n + 32c + 4.
    const std::size_t counts[] = {8,
                                  16 + 12 * n,
                                  24 + 16 * n,
                                  32 + 16 * n + 12 * c,
                                  40 + 16 * n + 16 * c + 4,
                                  48 + 16 * n + 32 * c + 4};
    for (std::size_t at : counts) {
        // A count of 2^40, all ones, and 2^63 + 5; for the last two, multiplying by any element
        // size of 4 bytes or more exceeds 2^64.
        for (std::uint64_t inflated : {std::uint64_t{1} << 40, ~std::uint64_t{0}, (std::uint64_t{1} << 63) + 5}) {
            auto corrupt = bytes;
            store_le(corrupt.data() + at, inflated);
            Reader reader(corrupt);
            auto decoded = deserialize_voxel_grid(reader);
            ASSERT_FALSE(decoded.ok());
            // Each inflated count must fail with the same message a truncated record gives.
            EXPECT_EQ(decoded.error().message, "io error: unexpected end of file") << "count at " << at;
        }
    }
}

// ---- invariant checks ---------------------------------------------------------

template <class I>
struct Corruption {
    // nullptr marks a change that must still pass validation.
    const char* message;  // expected fault text after "invalid record: ", or nullptr for none
    std::function<void(I&)> corrupt;
};

template <class I>
void expect_faults(const I& built, const std::vector<Corruption<I>>& cases) {
    // The unchanged index must pass first, so any failure below comes from the corruption alone.
    ASSERT_TRUE(validate(built).ok()) << validate(built).error().message;
    for (const auto& c : cases) {
        // Each case corrupts its own copy, so no two corruptions combine.
        I copy = built;
        c.corrupt(copy);
        auto checked = validate(copy);
        if (c.message == nullptr) {
            EXPECT_TRUE(checked.ok()) << checked.error().message;
        } else {
            ASSERT_FALSE(checked.ok()) << "expected: " << c.message;
            EXPECT_EQ(checked.error().message, std::string("invalid record: ") + c.message);
        }
    }
}

template <class I>
std::size_t first_leaf(const I& index) {
    // Gives the position of the first leaf in the node list, or nodes.size() if there is none.
    return std::find_if(index.nodes.begin(), index.nodes.end(), [](const Node& n) { return n.is_leaf(); }) -
           index.nodes.begin();
}

TEST(VoxelGridChecks, EveryBrokenInvariantIsNamed) {
    auto grid = Kind<VoxelGrid>::build(random_cloud(400, 11), {0.3f});
    ASSERT_GT(grid.cell_coords.size(), 4u);
    // n is one past the last row, used as an out-of-range index.
    const std::uint32_t n = static_cast<std::uint32_t>(grid.points.size());
    using G = VoxelGrid;
    // Each case breaks exactly one invariant and expects its message; for example, doubling
    // inv_cell_size moves every computed cell so points leave their cells, -NAN counts as NaN like
    // NAN, and a full offset list for radius 2 still passes.
    expect_faults<G>(
        grid,
        {
            {"original_indices and points differ in length", [](G& g) { g.original_indices.pop_back(); }},
            {"original_indices is not a permutation of the rows",
             [](G& g) { g.original_indices[0] = g.original_indices[1]; }},
            {"original_indices is not a permutation of the rows", [n](G& g) { g.original_indices[3] = n; }},
            {"cell_coords is not strictly ascending",
             [](G& g) { std::swap(g.cell_coords[1], g.cell_coords[2]); }},
            {"cell_coords is not strictly ascending", [](G& g) { g.cell_coords[2] = g.cell_coords[1]; }},
            {"cell_starts does not have one entry more than the cells", [](G& g) { g.cell_starts.pop_back(); }},
            {"cell_starts does not begin at 0", [](G& g) { g.cell_starts[0] = 1; }},
            {"cell_starts is not strictly increasing", [](G& g) { g.cell_starts[2] = g.cell_starts[1]; }},
            {"cell_starts is not strictly increasing", [](G& g) { g.cell_starts[2] = g.cell_starts.back() + 1; }},
            {"cell_starts does not end at the number of points", [](G& g) { g.cell_starts.back() += 1; }},
            {"a point lies outside the cell that holds it", [](G& g) { g.points[5].y += 1.0f; }},
            {"a search point has a NaN coordinate", [n](G& g) { g.points[n - 1] = {NAN, NAN, NAN}; }},
            {"a search point has a NaN coordinate", [](G& g) { g.points[0].z = -NAN; }},
            {"a point lies outside the cell that holds it", [](G& g) { g.inv_cell_size *= 2.0f; }},
            {"neighbour_offsets is not a complete offset list", [](G& g) { g.neighbour_offsets.clear(); }},
            {"neighbour_offsets is not a complete offset list", [](G& g) { g.neighbour_offsets.pop_back(); }},
            {"neighbour_offsets is not a complete offset list",
             [](G& g) { std::swap(g.neighbour_offsets[0], g.neighbour_offsets[1]); }},
            {"neighbour_offsets is not a complete offset list",
             [](G& g) { g.neighbour_offsets = std::vector<CellKey>(27, CellKey{0, 0, 0}); }},
            // A complete list for another radius keeps every search inside the lists.
            {nullptr, [](G& g) { g.neighbour_offsets = _neighbour_offsets(2); }},
        });
}

TEST(KdTreeChecks, EveryBrokenInvariantIsNamed) {
    auto tree = Kind<KdTree>::build(random_cloud(300, 12), {});
    ASSERT_GT(tree.nodes.size(), 8u);
    // Leaves hold position ranges, so this one is used to shift or collapse a range.
    const std::size_t leaf = first_leaf(tree);
    using T = KdTree;
    // A child index of nodes.size() is out of range, equal children or a link back to node 0 reach
    // a node twice, widening a leaf by one overlaps its neighbour, an appended leaf is never
    // reached, and moving a split by one float step either way breaks the split rule.
    expect_faults<T>(
        tree,
        {
            {"original_indices and points differ in length", [](T& t) { t.points.pop_back(); }},
            {"original_indices is not a permutation of the rows", [](T& t) { t.original_indices[7] = 1u << 30; }},
            {"nodes is empty but points is not, or the reverse", [](T& t) { t.nodes.clear(); }},
            {"nodes is empty but points is not, or the reverse",
             [](T& t) {
                 // Both are cleared so their lengths still agree and only the nodes-without-points
                 // fault is hit.
                 t.points.clear();
                 t.original_indices.clear();
             }},
            {"a k-d split_dim is not 0, 1, 2 or 3", [](T& t) { t.nodes[0].split_dim = 4; }},
            {"a k-d child index lies outside the node list",
             [](T& t) { t.nodes[0].second = static_cast<std::uint32_t>(t.nodes.size()); }},
            {"a k-d node is reached more than once", [](T& t) { t.nodes[0].second = t.nodes[0].first; }},
            {"a k-d node is reached more than once", [](T& t) { t.nodes[1].first = 0; }},
            {"the k-d leaves do not cover their positions once each", [leaf](T& t) { t.nodes[leaf].second += 1; }},
            {"the k-d leaves do not cover their positions once each",
             [leaf](T& t) { t.nodes[leaf].second = t.nodes[leaf].first; }},
            {"a k-d node is not reached from the root",
             [](T& t) { t.nodes.push_back({0.0f, LEAF_SPLIT_DIM, 0, 1}); }},
            // A split value must be the least coordinate of its right subtree
            // on its axis, with nothing in the left subtree above it.
            {"a k-d split_value is not the least coordinate of its right subtree, or lies below its left",
             [](T& t) { t.nodes[0].split_value = NAN; }},
            {"a k-d split_value is not the least coordinate of its right subtree, or lies below its left",
             [](T& t) { t.nodes[0].split_value = std::nextafter(t.nodes[0].split_value, -INFINITY); }},
            {"a k-d split_value is not the least coordinate of its right subtree, or lies below its left",
             [](T& t) { t.nodes[1].split_value = std::nextafter(t.nodes[1].split_value, INFINITY); }},
            {"a k-d split_value is not the least coordinate of its right subtree, or lies below its left",
             [](T& t) { t.nodes[0].split_dim = static_cast<std::uint8_t>((t.nodes[0].split_dim + 1) % 3); }},
            // The first and the last point trade places across the root's split.
            {"a k-d split_value is not the least coordinate of its right subtree, or lies below its left",
             [](T& t) { std::swap(t.points.front(), t.points.back()); }},
            {"a search point has a NaN coordinate", [](T& t) { t.points[40].y = NAN; }},
            // Infinite coordinates are points like any other.
            {nullptr,
             [](T& t) {
                 // Position 0 lies in the leftmost leaf and the last position in the rightmost, so
                 // -∞ is never in a right subtree and +∞ never in a left one, and neither breaks a
                 // split.
                 t.points[0].x = -INFINITY;
                 t.points.back().x = INFINITY;
             }},
        });
}

// A tree of `internal` internal nodes in a chain down the left side, each with a
// one-point leaf on its right at (1, 0, 0), over a bottom leaf at the origin;
// split values of 1.0, which a build over these points could choose, make a
// query at the origin descend the chain first, so the search stack holds one
// entry per internal node passed.
KdTree left_chain(std::size_t internal) {
    KdTree tree;
    const std::size_t n = internal + 1;
    // Every point is at (1, 0, 0) except position 0, the origin, which the bottom leaf holds.
    tree.points.assign(n, Point{1.0f, 0.0f, 0.0f});
    tree.points[0] = Point{0.0f, 0.0f, 0.0f};
    for (std::uint32_t i = 0; i < n; ++i) tree.original_indices.push_back(i);
    // Nodes 0 … internal − 1 are the chain, node `internal` its bottom leaf at
    // position 0, then the right leaves: the one of chain node i at position internal − i.
    for (std::size_t i = 0; i < internal; ++i)
        tree.nodes.push_back({1.0f, 0, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(internal + 1 + i)});
    tree.nodes.push_back({0.0f, LEAF_SPLIT_DIM, 0, 1});
    // For internal = 2: node 2 is the bottom leaf over position 0, node 3 is chain node 0's right
    // leaf over position 2, and node 4 is chain node 1's right leaf over position 1, so leaves
    // cover 0, 1, 2 from left to right.
    for (std::size_t i = 0; i < internal; ++i) {
        const auto position = static_cast<std::uint32_t>(internal - i);
        tree.nodes.push_back({0.0f, LEAF_SPLIT_DIM, position, position + 1});
    }
    return tree;
}

TEST(KdTreeChecks, PathsOfUpTo63InternalNodesPassAndSearchToTheBottom) {
    // One internal node fewer than the stack depth is the deepest chain allowed.
    auto deepest = left_chain(SEARCH_STACK_DEPTH - 1);
    EXPECT_TRUE(validate(deepest).ok());
    // Radius 10 from the origin covers every point (distance 0 or 1), so finding them all means
    // the search reached the bottom leaf.
    auto found = answers(deepest, {{0.0f, 0.0f, 0.0f}}, 10.0f, 100);
    EXPECT_EQ(found.counts, std::vector<float>{static_cast<float>(deepest.points.size())});

    // One internal node more must be rejected before any search runs on it.
    auto too_deep = left_chain(SEARCH_STACK_DEPTH);
    ASSERT_FALSE(validate(too_deep).ok());
    EXPECT_EQ(validate(too_deep).error().message, "invalid record: a k-d path passes too many internal nodes");
}

TEST(HybridGridChecks, EveryBrokenInvariantIsNamed) {
    // Few, crowded cells so that several have subtrees.
    auto hybrid = Kind<HybridGrid>::build(random_cloud(500, 13), {0.6f, 1, 8, 1});
    // Cells whose subtree root is not NO_SUBTREE have subtrees; two are needed to swap or share
    // roots.
    std::vector<std::size_t> dense;
    for (std::size_t c = 0; c < hybrid.subtree_roots.size(); ++c)
        if (hybrid.subtree_roots[c] != NO_SUBTREE) dense.push_back(c);
    ASSERT_GE(dense.size(), 2u);
    const std::size_t d0 = dense[0], d1 = dense[1];
    using H = HybridGrid;
    expect_faults<H>(
        hybrid,
        {
            {"cell_starts is not strictly increasing", [](H& h) { h.grid.cell_starts[1] = 0; }},
            {"subtree_roots does not hold one entry per cell", [](H& h) { h.subtree_roots.pop_back(); }},
            {"a subtree root lies outside the node list",
             [d0](H& h) { h.subtree_roots[d0] = static_cast<std::uint32_t>(h.nodes.size()); }},
            {"a k-d node is reached more than once", [d0, d1](H& h) { h.subtree_roots[d1] = h.subtree_roots[d0]; }},
            {"a k-d node belongs to no cell's subtree", [d0](H& h) { h.subtree_roots[d0] = NO_SUBTREE; }},
            {"a k-d node belongs to no cell's subtree",
             [](H& h) { h.nodes.push_back({0.0f, LEAF_SPLIT_DIM, 0, 1}); }},
            // A subtree over another cell's positions.
            {"the k-d leaves do not cover their positions once each",
             [d0, d1](H& h) {
                 // Each cell then points at a subtree over the other cell's positions.
                 std::swap(h.subtree_roots[d0], h.subtree_roots[d1]);
             }},
            {"a k-d split_dim is not 0, 1, 2 or 3", [d1](H& h) { h.nodes[h.subtree_roots[d1]].split_dim = 9; }},
            {"a k-d split_value is not the least coordinate of its right subtree, or lies below its left",
             [d0](H& h) {
                 Node& root = h.nodes[h.subtree_roots[d0]];
                 // The root must be internal for its split value to be moved.
                 ASSERT_FALSE(root.is_leaf());
                 root.split_value = std::nextafter(root.split_value, INFINITY);
             }},
            {"a search point has a NaN coordinate",
             [d0](H& h) { h.grid.points[h.grid.cell_starts[d0] + 1].x = NAN; }},
        });
}

TEST(KnnGraphChecks, EveryBrokenInvariantIsNamed) {
    auto graph = Kind<KnnGraph>::build(random_cloud(300, 14), {0.3f, 1, 16, 4});
    // n is one past the last position, used as an out-of-range neighbour.
    const auto n = static_cast<std::uint32_t>(num_points(graph));
    using K = KnnGraph;
    expect_faults<K>(graph,
                     {
                         {"subtree_roots does not hold one entry per cell",
                          [](K& g) { g.entry_index.subtree_roots.push_back(NO_SUBTREE); }},
                         {"degree is 0", [](K& g) { g.degree = 0; }},
                         {"adjacency does not hold degree slots per point", [](K& g) { g.degree = 5; }},
                         {"adjacency does not hold degree slots per point", [](K& g) { g.adjacency.pop_back(); }},
                         {"adjacency names a position outside the points", [n](K& g) { g.adjacency[9] = n; }},
                         // Rows are not checked for order or for gaps.
                         {nullptr, [](K& g) { std::reverse(g.adjacency.begin(), g.adjacency.end()); }},
                     });
}

}  // namespace
}  // namespace kesra::testing
