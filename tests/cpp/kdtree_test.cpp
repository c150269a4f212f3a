/*
 * Tests the k-d tree build and search: trees are built from random or crafted points, then
 * TreeChecker walks the node list to check preorder child links, leaf ranges in order, leaf sizes
 * and the split rule, while expect_permutation_of checks the reordered points against the input.
 * Layout tests fix node shapes, split axes, offsets and worker-count independence. Search tests
 * fix the visiting order on a split, early stop after one leaf, and InternalFailure on malformed
 * node lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "index/kdtree.hpp"
#include "oracle.hpp"
#include "platform/pool.hpp"

namespace kesra {
namespace {

using index::KdTree;
using index::Node;
using index::Point;
using index::PointTable;

// Walks the preorder list and checks every structural invariant of a tree from
// build_nodes: child links, leaf ranges in order without gap, leaf sizes, and
// the split property of every internal node over the positions it covers.
class TreeChecker {
public:
    TreeChecker(const std::vector<Node>& nodes, const std::vector<Point>& points) : nodes_(nodes), points_(points) {}

    // offset is the first position the leaves must cover; the walk starts at the root, node 0.
    void check(std::size_t offset) {
        next_position_ = offset;
        std::size_t end = walk(0, 0);
        // The walk must end at the last node, so no node lies outside the root's subtree.
        EXPECT_EQ(end, nodes_.size()) << "nodes outside the tree";
        EXPECT_EQ(next_position_, points_.size()) << "leaves do not cover the points";
    }

    // Number of leaves met during check.
    std::size_t leaves = 0;
    // Largest count of internal nodes above any leaf.
    std::size_t max_internal_on_path = 0;

private:
    // Returns the index one past the subtree rooted at `i`.
    std::size_t walk(std::size_t i, std::size_t internal_above) {
        EXPECT_LT(i, nodes_.size());
        // Stops at an out-of-range child without reading it, returning the list's end.
        if (i >= nodes_.size()) return nodes_.size();
        const Node& node = nodes_[i];
        if (node.is_leaf()) {
            ++leaves;
            max_internal_on_path = std::max(max_internal_on_path, internal_above);
            EXPECT_EQ(node.split_value, 0.0f);
            // Leaves must take positions in order with no gap, starting where the previous leaf
            // ended.
            EXPECT_EQ(node.first, next_position_);
            EXPECT_LT(node.first, node.second);
            EXPECT_LE(node.second - node.first, index::LEAF_SIZE);
            if (points_.size() > index::LEAF_SIZE) {
                // Once the points exceed one leaf, splits must leave at least 8 points in each
                // leaf.
                EXPECT_GE(node.second - node.first, 8u);
            }
            next_position_ = node.second;
            return i + 1;
        }
        EXPECT_LT(node.split_dim, 3);
        // Preorder: the left child follows its parent directly.
        EXPECT_EQ(node.first, i + 1);
        const std::size_t left_begin = next_position_;
        const std::size_t left_end_node = walk(node.first, internal_above + 1);
        // The right child starts one past the left subtree.
        EXPECT_EQ(node.second, left_end_node);
        const std::size_t right_begin = next_position_;
        const std::size_t end = walk(node.second, internal_above + 1);
        // The split value must occur among the right subtree's coordinates.
        bool median_in_right = false;
        // Positions before right_begin are the left subtree's, those up to next_position_ the
        // right's, as both walks are done.
        for (std::size_t p = left_begin; p < right_begin; ++p) EXPECT_LE(points_[p][node.split_dim], node.split_value);
        for (std::size_t p = right_begin; p < next_position_; ++p) {
            EXPECT_GE(points_[p][node.split_dim], node.split_value);
            median_in_right |= points_[p][node.split_dim] == node.split_value;
        }
        EXPECT_TRUE(median_in_right);
        return end;
    }

    const std::vector<Node>& nodes_;
    const std::vector<Point>& points_;
    std::size_t next_position_ = 0;
};

// The tree holds exactly the input points, each at the position its row maps to.
void expect_permutation_of(const KdTree& tree, const std::vector<Point>& input) {
    ASSERT_EQ(tree.points.size(), input.size());
    ASSERT_EQ(tree.original_indices.size(), input.size());
    // seen catches a row mapped twice.
    std::vector<bool> seen(input.size(), false);
    for (std::size_t p = 0; p < input.size(); ++p) {
        std::uint32_t row = tree.original_indices[p];
        ASSERT_LT(row, input.size());
        ASSERT_FALSE(seen[row]);
        seen[row] = true;
        ASSERT_EQ(tree.points[p], input[row]);
    }
}

KdTree build_tree(const std::vector<Point>& points) { return KdTree::build(PointTable::of(points)); }

TEST(KdTreeLayout, SmallRunsAreOneLeafInInputOrder) {
    // Up to 16 points the build makes one leaf and keeps input order.
    for (std::size_t n : {1u, 2u, 7u, 16u}) {
        auto points = testing::random_cloud(n, 10 + static_cast<std::uint32_t>(n));
        KdTree tree = build_tree(points);
        ASSERT_EQ(tree.nodes.size(), 1u) << n;
        EXPECT_EQ(tree.nodes[0], (Node{0.0f, index::LEAF_SPLIT_DIM, 0, static_cast<std::uint32_t>(n)}));
        EXPECT_EQ(tree.points, points);
        std::vector<std::uint32_t> rows(n);
        std::iota(rows.begin(), rows.end(), 0u);
        EXPECT_EQ(tree.original_indices, rows);
    }
}

TEST(KdTreeLayout, NoPointsNoNodes) {
    // An empty build has no nodes at all.
    KdTree tree = build_tree({});
    EXPECT_TRUE(tree.points.empty());
    EXPECT_TRUE(tree.original_indices.empty());
    EXPECT_TRUE(tree.nodes.empty());
    testing::RecordingCollector collector;
    index::EmptyScratch scratch;
    tree.search({0, 0, 0}, collector, scratch);
    // The empty tree neither offers points nor asks the collector for a bound.
    EXPECT_EQ(collector.bound_calls, 0u);
    EXPECT_TRUE(collector.offers.empty());
}

TEST(KdTreeLayout, NodeListsOfKnownShape) {
    struct Case {
        std::size_t n;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // (first, second) per node
        std::vector<bool> leaf;
    };
    // For 17 points the root splits 8 left and 9 right; for 33 it splits 16 and 17, and the 17
    // split again into 8 and 9. Internal nodes hold child indices; leaves hold position ranges.
    const Case cases[] = {
        {17, {{1, 2}, {0, 8}, {8, 17}}, {false, true, true}},
        {33, {{1, 2}, {0, 16}, {3, 4}, {16, 24}, {24, 33}}, {false, true, false, true, true}},
    };
    for (const Case& c : cases) {
        auto points = testing::random_cloud(c.n, 3);
        KdTree tree = build_tree(points);
        ASSERT_EQ(tree.nodes.size(), c.links.size()) << c.n;
        for (std::size_t i = 0; i < c.links.size(); ++i) {
            EXPECT_EQ(tree.nodes[i].is_leaf(), c.leaf[i]) << c.n << " node " << i;
            EXPECT_EQ(tree.nodes[i].first, c.links[i].first) << c.n << " node " << i;
            EXPECT_EQ(tree.nodes[i].second, c.links[i].second) << c.n << " node " << i;
        }
        TreeChecker(tree.nodes, tree.points).check(0);
        expect_permutation_of(tree, points);
    }
}

TEST(KdTreeLayout, ThousandPointsDepth) {
    auto points = testing::random_cloud(1000, 4);
    KdTree tree = build_tree(points);
    // 1000 points give 64 leaves of at most 16 each and 63 internal nodes, 127 in all, with at
    // most 6 internal nodes on a path.
    EXPECT_EQ(tree.nodes.size(), 127u);
    TreeChecker checker(tree.nodes, tree.points);
    checker.check(0);
    EXPECT_EQ(checker.leaves, 64u);
    EXPECT_EQ(checker.max_internal_on_path, 6u);
    expect_permutation_of(tree, points);
}

TEST(KdTreeLayout, OffsetMakesLeafRangesAbsolute) {
    auto points = testing::random_cloud(40, 5);
    std::vector<index::BuildEntry> entries;
    for (std::uint32_t i = 0; i < points.size(); ++i) entries.push_back({points[i], i});
    // build_nodes reorders entries in place and writes leaf ranges starting at position 100.
    auto nodes = index::build_nodes(entries, 100);
    // 100 filler points stand before the reordered entries, so the checker sees positions 100 to
    // 139.
    std::vector<Point> reordered(100, Point{0, 0, 0});
    for (const auto& e : entries) reordered.push_back(e.point);
    TreeChecker(nodes, reordered).check(100);
}

TEST(KdTreeLayout, SplitAxisRule) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        std::uint8_t axis;
    };
    // Seventeen points along a line with extents ex, ey, ez, enough for exactly one split.
    auto line = [](float ex, float ey, float ez) {
        std::vector<Point> pts;
        for (int i = 0; i < 17; ++i) {
            float t = static_cast<float>(i) / 16.0f;
            pts.push_back({t * ex, t * ey, t * ez});
        }
        return pts;
    };
    std::vector<Point> with_nan = line(1, 2, 3);
    with_nan[3].z = NAN;  // ignored by the extents, the others still decide
    // The widest axis wins; ties go to the lower axis, and all-equal extents choose x.
    const Case cases[] = {
        {"x equals y", line(2, 2, 1), 0},
        {"y equals z above x", line(1, 2, 2), 1},
        {"z widest", line(1, 2, 3), 2},
        {"y widest", line(1, 3, 2), 1},
        {"all equal", std::vector<Point>(17, Point{0.5f, 0.5f, 0.5f}), 0},
        {"nan ignored", with_nan, 2},
    };
    for (const Case& c : cases) {
        KdTree tree = build_tree(c.points);
        ASSERT_EQ(tree.nodes.size(), 3u) << c.name;
        EXPECT_EQ(tree.nodes[0].split_dim, c.axis) << c.name;
    }
}

TEST(KdTreeLayout, AllPointsEqualSplitAtTheirX) {
    // With no extent on any axis, every split falls on x at the shared value.
    std::vector<Point> points(500, Point{0.25f, -1.0f, 7.0f});
    KdTree tree = build_tree(points);
    TreeChecker(tree.nodes, tree.points).check(0);
    for (const Node& node : tree.nodes) {
        if (node.is_leaf()) continue;
        EXPECT_EQ(node.split_dim, 0);
        EXPECT_EQ(node.split_value, 0.25f);
    }
}

TEST(KdTreeLayout, SameTreeForAnyWorkerCount) {
    // Large enough that build_nodes forks several levels deep.
    auto points = testing::random_cloud(40000, 6);
    // Builds the same points inside a pool of the given worker count.
    auto build_with = [&](std::size_t workers) {
        platform::WorkerPool pool(workers);
        return pool.run([&] { return build_tree(points); });
    };
    KdTree one = build_with(1);
    KdTree eight = build_with(8);
    EXPECT_EQ(one.points, eight.points);
    EXPECT_EQ(one.original_indices, eight.original_indices);
    EXPECT_EQ(one.nodes, eight.nodes);
    TreeChecker(eight.nodes, eight.points).check(0);
    expect_permutation_of(eight, points);
}

TEST(KdTreeSearch, QueryOnSplitValueVisitsSecondFirst) {
    auto points = testing::random_cloud(17, 7);
    KdTree tree = build_tree(points);
    const Node& root = tree.nodes[0];
    Point q{0.5f, 0.5f, 0.5f};
    // The query is placed exactly on the root's split value.
    if (root.split_dim == 0) q.x = root.split_value;
    if (root.split_dim == 1) q.y = root.split_value;
    if (root.split_dim == 2) q.z = root.split_value;
    testing::RecordingCollector collector;
    index::EmptyScratch scratch;
    tree.search(q, collector, scratch);
    // The right leaf over positions 8 to 16 comes first, then the left one over 0 to 7.
    std::vector<std::uint32_t> expected(17);
    std::iota(expected.begin(), expected.begin() + 9, 8u);
    std::iota(expected.begin() + 9, expected.end(), 0u);
    EXPECT_EQ(collector.positions(), expected);
}

TEST(KdTreeSearch, DoneEndsTheSearchAfterAWholeLeaf) {
    auto points = testing::random_cloud(100, 8);
    KdTree tree = build_tree(points);
    testing::RecordingCollector collector;
    // The collector reports done after its first offer round, which must still cover a whole leaf.
    collector.done_after = 1;
    index::EmptyScratch scratch;
    tree.search({0.5f, 0.5f, 0.5f}, collector, scratch);
    // Exactly the points of one leaf, in ascending positions.
    auto offered = collector.positions();
    ASSERT_FALSE(offered.empty());
    bool is_a_leaf = false;
    for (const Node& node : tree.nodes)
        is_a_leaf |= node.is_leaf() && node.first == offered.front() && node.second == offered.back() + 1;
    EXPECT_TRUE(is_a_leaf);
    EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
    // Positions offered are contiguous with no gap.
    EXPECT_EQ(offered.size(), offered.back() + 1 - offered.front());
}

TEST(KdTreeSearch, BrokenNodeListsAreInternalFailures) {
    const std::vector<Point> points(4, Point{0, 0, 0});
    auto leaf = [](std::uint32_t first, std::uint32_t second) {
        return Node{0.0f, index::LEAF_SPLIT_DIM, first, second};
    };
    // A chain of internal nodes deeper than the stack: node i links to i + 1
    // (near) and to the final leaf (far).
    std::vector<Node> too_deep;
    // The query at x = 0 lies below each split of 1.0, so every level descends to i + 1 and keeps
    // the far leaf pending, one stack entry per internal node.
    for (std::uint32_t i = 0; i < index::SEARCH_STACK_DEPTH; ++i)
        too_deep.push_back({1.0f, 0, i + 1, static_cast<std::uint32_t>(index::SEARCH_STACK_DEPTH)});
    too_deep.push_back(leaf(0, 4));
    struct Case {
        const char* name;
        std::vector<Node> nodes;
    };
    const Case cases[] = {
        {"child outside the list", {{0.5f, 0, 1, 7}, leaf(0, 2)}},
        {"leaf beyond the points", {leaf(0, 5)}},
        {"leaf range reversed", {leaf(3, 2)}},
        {"split axis 4", {{0.5f, 4, 1, 2}, leaf(0, 2), leaf(2, 4)}},
        {"stack exhausted", too_deep},
    };
    for (const Case& c : cases) {
        testing::RecordingCollector collector;
        EXPECT_THROW(index::search_nodes(std::span<const Node>(c.nodes), 0, std::span<const Point>(points),
                                         Point{0, 0, 0}, collector),
                     InternalFailure)
            << c.name;
    }
    // A path of 63 internal nodes still fits the stack.
    std::vector<Node> deepest;
    // 63 internal nodes, each with the leaf at index 63 as far child, and that leaf is also the
    // bottom of the chain.
    for (std::uint32_t i = 0; i < 63; ++i) deepest.push_back({1.0f, 0, i + 1, 63});
    deepest.push_back(leaf(0, 4));
    testing::RecordingCollector collector;
    index::search_nodes(std::span<const Node>(deepest), 0, std::span<const Point>(points), Point{0, 0, 0},
                        collector);
    // The bottom leaf is offered once and once more for each of the 63 pending far entries: 4 × 63
    // + 4 = 256 offers.
    EXPECT_EQ(collector.offers.size(), 4u * 63u + 4u);
}

}  // namespace
}  // namespace kesra
