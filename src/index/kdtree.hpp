// KdTree: the index kind "kdtree", and the node machinery that the hybrid grid
// reuses for the subtrees of its dense cells (Node, build_nodes, re-basing,
// search_nodes).
//
// An internal node splits its points at the median coordinate of the axis along
// which they spread widest; a leaf holds at most LEAF_SIZE points, which lie side
// by side in the owning point list. Nodes are stored in preorder in one flat list:
// an internal node at index i has its left child at i + 1 and its right child
// after the whole left subtree. Child indices count from the start of the list
// that holds the node; leaf ranges are absolute positions of the point list.
//
// `KdTree::build` makes a complete tree from a point table: it copies the
// points and orders them into leaves while it forms the nodes.
//
// A built tree is read-only and may be searched by any number of threads at once.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "index/index.hpp"

namespace kesra::index {

// A run of at most this many points becomes one leaf.
inline constexpr std::size_t LEAF_SIZE = 16;
// A build_nodes call on at least this many entries builds its halves as a fork-join pair.
inline constexpr std::size_t PARALLEL_BUILD_MIN = 16384;
// Capacity of the search stack, in (node, lower bound) entries.
inline constexpr std::size_t SEARCH_STACK_DEPTH = 64;
// The split_dim of a leaf.
inline constexpr std::uint8_t LEAF_SPLIT_DIM = 3;

struct Node {
    float split_value;       // internal: the median's coordinate on the split axis; leaf: 0.0
    std::uint8_t split_dim;  // internal: 0, 1 or 2; leaf: LEAF_SPLIT_DIM
    std::uint32_t first;     // internal: left child's node index; leaf: first position
    std::uint32_t second;    // internal: right child's node index; leaf: one past the last position

    bool is_leaf() const { return split_dim == LEAF_SPLIT_DIM; }
    // The two meanings of `first` and `second`, named: an internal node's
    // children, a leaf's half-open range of point positions.
    std::uint32_t left_child() const { return first; }
    std::uint32_t right_child() const { return second; }
    std::uint32_t leaf_begin() const { return first; }
    std::uint32_t leaf_end() const { return second; }
    friend bool operator==(const Node&, const Node&) = default;
};

// One search point with the row of the caller's table it came from, as the
// builder reorders them.
struct BuildEntry {
    Point point;
    std::uint32_t row;
};

// Re-basing by `base`: the node as it reads once its list is appended behind
// `base` nodes of another list. Child indices move; leaf ranges are absolute and
// stay.
inline Node rebased(const Node& node, std::uint32_t base) {
    if (node.is_leaf()) return node;
    return {node.split_value, node.split_dim, node.first + base, node.second + base};
}

// Appends `source` re-based by `base` to `target`.
void append_rebased(std::vector<Node>& target, std::span<const Node> source, std::uint32_t base);

// Builds the tree over a non-empty run whose first entry will be stored at
// position `offset` of the owning point list, reordering the run into tree order.
// Returns the nodes in preorder, root at 0, leaf ranges offset + place in the run.
// Runs of PARALLEL_BUILD_MIN entries or more fork their halves on the current
// worker pool; the result is the same for any number of workers. offset + the
// run's length must fit a u32 (an internal failure otherwise).
std::vector<Node> build_nodes(std::span<BuildEntry> entries, std::size_t offset);

namespace detail {

// max that ignores a NaN operand (IEEE maxNum).
inline float max_num(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

}  // namespace detail

// Searches the tree or subtree rooted at `root` of `nodes` for q, offering the
// points of `points` (the list that the leaf ranges index) to the collector.
// Depth first, nearer child first, on a fixed stack of SEARCH_STACK_DEPTH
// entries; a subtree is passed over when its lower bound is at least the
// collector's bound, and the search ends after any leaf at which the collector
// is done. Every index it uses is checked first: a list that breaks the tree's
// invariants (only a foreign record can) is an internal failure, never a read
// outside a list.
template <Collector C>
void search_nodes(std::span<const Node> nodes, std::uint32_t root, std::span<const Point> points, const Point& q,
                  C& collector) {
    struct StackEntry {
        std::uint32_t node;
        float lower_bound;  // no point of the subtree lies at a smaller squared distance
    };
    StackEntry stack[SEARCH_STACK_DEPTH];
    std::size_t depth = 0;
    stack[depth++] = {root, 0.0f};
    while (depth > 0) {
        const StackEntry entry = stack[--depth];
        if (entry.lower_bound >= collector.bound()) continue;
        ensure(entry.node < nodes.size(), "k-d node index outside the node list");
        const Node& node = nodes[entry.node];
        if (node.is_leaf()) {
            ensure(node.leaf_begin() <= node.leaf_end() && node.leaf_end() <= points.size(),
                   "k-d leaf range outside the points");
            scan_positions(points.data(), node.leaf_begin(), node.leaf_end(), q, collector);
            if (collector.done()) return;
            continue;
        }
        ensure(node.split_dim < 3, "k-d split axis outside the three coordinates");
        const float diff = q[node.split_dim] - node.split_value;
        const bool left_is_near = diff < 0.0f;
        const std::uint32_t near = left_is_near ? node.left_child() : node.right_child();
        const std::uint32_t far = left_is_near ? node.right_child() : node.left_child();
        // Below the two new entries lies at most one entry per ancestor, so only a
        // path through SEARCH_STACK_DEPTH - 1 internal nodes or more overflows.
        ensure(depth + 2 <= SEARCH_STACK_DEPTH, "k-d search stack exhausted");
        stack[depth++] = {far, detail::max_num(entry.lower_bound, diff * diff)};
        stack[depth++] = {near, entry.lower_bound};
    }
}

class KdTree {
public:
    using Scratch = EmptyScratch;

    std::vector<Point> points;                    // tree order; index = point position
    std::vector<std::uint32_t> original_indices;  // position → caller's row
    std::vector<Node> nodes;                      // root at 0; empty exactly when there are no points

    // Positions, caller rows and leaf ranges (up to the point count) are u32.
    static constexpr std::size_t MAX_POINTS = std::numeric_limits<std::uint32_t>::max();

    // Builds the tree over `table` (N may be 0, N ≤ MAX_POINTS) on the
    // current worker pool.
    static KdTree build(const PointTable& table);

    template <Collector C>
    void search(const Point& q, C& collector, Scratch&) const {
        if (nodes.empty()) return;
        search_nodes(std::span<const Node>(nodes), 0, std::span<const Point>(points), q, collector);
    }
};

// The search points the tree holds, and the caller's row of each point position.
inline std::size_t num_points(const KdTree& tree) { return tree.points.size(); }
inline std::span<const std::uint32_t> original_indices(const KdTree& tree) { return tree.original_indices; }

static_assert(NeighbourIndex<KdTree>);

}  // namespace kesra::index
