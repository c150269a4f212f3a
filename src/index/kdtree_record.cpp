#include "index/kdtree_record.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kesra::index::record {

Expected<Node> deserialize_node(Reader& reader) {
    const std::byte* at = reader.take(NODE_BYTES);
    if (!at) return end_of_input();
    return decode_node(at);
}

Expected<std::vector<Node>> read_node_list(Reader& reader) {
    struct NodeDecoder {
        Node operator()(const std::byte* at) const { return decode_node(at); }
    };
    return read_list<Node, NODE_BYTES, NodeDecoder>(reader);
}

Expected<KdTree> deserialize_kd_tree(Reader& reader) {
    KdTree tree;
    KESRA_DECODE(tree.points, read_point_list(reader));
    KESRA_DECODE(tree.original_indices, read_u32_list(reader));
    KESRA_DECODE(tree.nodes, read_node_list(reader));
    return tree;
}

namespace {

// The smallest and largest coordinate on each axis over some points (the
// fourth lane unused).
struct Extent {
    alignas(16) float lo[4];
    alignas(16) float hi[4];
};

#if defined(__SSE2__) && defined(__x86_64__)
// A point's three coordinates in lanes 0 to 2 and 0 in lane 3, without
// reading past its 12 bytes.
inline __m128 load_point(const Point& p) {
    std::int64_t low;
    std::int32_t high;
    std::memcpy(&low, &p, 8);
    std::memcpy(&high, reinterpret_cast<const char*>(&p) + 8, 4);
    return _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_cvtsi64_si128(low), _mm_cvtsi32_si128(high)));
}
#endif

// The extent of the non-empty run points[first, second); false when a
// coordinate is NaN, which no extent can order.
bool run_extent(const Point* points, std::size_t first, std::size_t second, Extent& extent) {
#if defined(__SSE2__) && defined(__x86_64__)
    __m128 lo = load_point(points[first]);
    __m128 hi = lo;
    __m128 nan = _mm_cmpunord_ps(lo, lo);
    for (std::size_t i = first + 1; i < second; ++i) {
        const __m128 p = load_point(points[i]);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(p, p));
        lo = _mm_min_ps(lo, p);
        hi = _mm_max_ps(hi, p);
    }
    _mm_store_ps(extent.lo, lo);
    _mm_store_ps(extent.hi, hi);
    return _mm_movemask_ps(nan) == 0;
#else
    bool nan = false;
    for (std::size_t axis = 0; axis < 3; ++axis) extent.lo[axis] = extent.hi[axis] = points[first][axis];
    for (std::size_t i = first; i < second; ++i) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const float c = points[i][axis];
            nan |= c != c;
            extent.lo[axis] = c < extent.lo[axis] ? c : extent.lo[axis];
            extent.hi[axis] = c > extent.hi[axis] ? c : extent.hi[axis];
        }
    }
    return !nan;
#endif
}

// One depth-first walk over a subtree, left child first so that leaves come in
// position order, which checks the structure on the way down and the split
// values on the way up, from the extents of the two children. The depth limit
// is checked before each descent, so the recursion stays within
// SEARCH_STACK_DEPTH levels.
class SubtreeCheck {
public:
    SubtreeCheck(std::span<const Node> nodes, std::span<const Point> points, std::vector<bool>& reached,
                 std::size_t first, std::size_t end)
        : nodes_(nodes), points_(points), reached_(reached), next_position_(first), end_(end) {}

    Expected<void> run(std::uint32_t root) {
        Extent extent;
        if (!visit(root, 0, extent)) return std::move(failure_);
        if (next_position_ != end_) return invalid_record(COVER_FAILURE);
        return {};
    }

private:
    static constexpr const char* COVER_FAILURE = "the k-d leaves do not cover their positions once each";

    bool fail(const char* what) {
        failure_ = invalid_record(what);
        return false;
    }

    // Checks node `index`, below `internal_above` internal nodes of the
    // subtree; on success `extent` spans the points of its leaves.
    bool visit(std::uint32_t index, std::size_t internal_above, Extent& extent) {
        if (index >= nodes_.size()) return fail("a k-d child index lies outside the node list");
        if (reached_[index]) return fail("a k-d node is reached more than once");
        reached_[index] = true;
        const Node& node = nodes_[index];
        if (node.split_dim > LEAF_SPLIT_DIM) return fail("a k-d split_dim is not 0, 1, 2 or 3");
        if (node.is_leaf()) {
            if (node.leaf_begin() != next_position_ || !(node.leaf_begin() < node.leaf_end()) ||
                node.leaf_end() > end_ || node.leaf_end() > points_.size())
                return fail(COVER_FAILURE);
            next_position_ = node.leaf_end();
            return leaf_extent(node.leaf_begin(), node.leaf_end(), extent);
        }
        if (internal_above + 1 > SEARCH_STACK_DEPTH - 1) return fail("a k-d path passes too many internal nodes");
        Extent left, right;
        if (!visit(node.left_child(), internal_above + 1, left) || !visit(node.right_child(), internal_above + 1, right))
            return false;
        // The build splits at the entry that a sort on the axis puts at the
        // middle: nothing before it is larger and nothing after it smaller, and
        // it opens the right half, so it is that half's least coordinate.
        const std::size_t a = node.split_dim;
        if (!(left.hi[a] <= node.split_value && right.lo[a] == node.split_value))
            return fail("a k-d split_value is not the least coordinate of its right subtree, or lies below its left");
        for (std::size_t axis = 0; axis < 3; ++axis) {
            extent.lo[axis] = std::min(left.lo[axis], right.lo[axis]);
            extent.hi[axis] = std::max(left.hi[axis], right.hi[axis]);
        }
        return true;
    }

    bool leaf_extent(std::size_t first, std::size_t second, Extent& extent) {
        if (run_extent(points_.data(), first, second, extent)) return true;
        failure_ = nan_point_fault();
        return false;
    }

    std::span<const Node> nodes_;
    std::span<const Point> points_;
    std::vector<bool>& reached_;
    std::size_t next_position_;
    std::size_t end_;
    Error failure_;
};

}  // namespace

Expected<void> check_subtree(std::span<const Node> nodes, std::span<const Point> points, std::uint32_t root,
                    std::size_t first, std::size_t end, std::vector<bool>& reached) {
    return SubtreeCheck(nodes, points, reached, first, end).run(root);
}

Expected<void> validate(const KdTree& tree) {
    const std::size_t n = tree.points.size();
    KESRA_TRY(check_permutation(tree.original_indices, n));
    if (n > KdTree::MAX_POINTS) return invalid_record("more points than a u32 position can address");
    if (tree.nodes.empty() != (n == 0)) return invalid_record("nodes is empty but points is not, or the reverse");
    if (n == 0) return {};
    std::vector<bool> reached(tree.nodes.size(), false);
    KESRA_TRY(check_subtree(tree.nodes, tree.points, 0, 0, n, reached));
    if (std::find(reached.begin(), reached.end(), false) != reached.end())
        return invalid_record("a k-d node is not reached from the root");
    return {};
}

Expected<void> validate(const KdTree& tree, const IndexSettings&) { return validate(tree); }

}  // namespace kesra::index::record
