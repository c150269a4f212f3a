#include "index/kdtree.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "platform/parallel.hpp"

namespace kesra::index {
namespace {

// min that ignores a NaN operand (IEEE minNum).
float min_num(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// The axis of widest extent, NaN coordinates ignored. Ties keep the lower axis,
// and a NaN extent neither takes nor loses a place (strict comparisons).
std::uint8_t split_axis(std::span<const BuildEntry> run) {
    float lo[3] = {INFINITY, INFINITY, INFINITY};
    float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const BuildEntry& entry : run) {
        for (std::size_t a = 0; a < 3; ++a) {
            lo[a] = min_num(lo[a], entry.point[a]);
            hi[a] = detail::max_num(hi[a], entry.point[a]);
        }
    }
    const float extent[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    std::uint8_t axis = 0;
    if (extent[1] > extent[0]) axis = 1;
    if (extent[2] > extent[axis]) axis = 2;
    return axis;
}

float median_of_three(float a, float b, float c) {
    if (a < b) {
        if (b < c) return b;
        return a < c ? c : a;
    }
    if (a < c) return a;
    return b < c ? c : b;
}

// Reorders `run` in place so that the entry at `mid` holds the coordinate on
// `axis` that a sort would put there, with no larger coordinate before it and
// no smaller one after it (plain f32 less-than, false for NaN).
//
// Quickselect with a three-way partition: entries below the pivot, neither
// below nor above it (equal, or NaN), above it. The pivot is the value of one
// entry, so the middle class is never empty and every round shrinks the range;
// every access is index-bounded, whatever NaN does to the order. After
// 2·log2(n) rounds a heap selection takes over, so the cost stays O(n log n).
// Deterministic: the result depends on the run alone.
void select_median(std::span<BuildEntry> run, std::uint8_t axis, std::size_t mid) {
    auto key = [axis](const BuildEntry& entry) { return entry.point[axis]; };
    std::size_t lo = 0;
    std::size_t hi = run.size();
    std::size_t rounds_left = 2 * static_cast<std::size_t>(std::bit_width(run.size()));
    while (hi - lo > 1) {
        if (rounds_left-- == 0) {
            std::partial_sort(run.begin() + lo, run.begin() + mid + 1, run.begin() + hi,
                              [&](const BuildEntry& a, const BuildEntry& b) { return key(a) < key(b); });
            return;
        }
        const float pivot = median_of_three(key(run[lo]), key(run[lo + (hi - lo) / 2]), key(run[hi - 1]));
        std::size_t below_end = lo;
        std::size_t i = lo;
        std::size_t above_begin = hi;
        while (i < above_begin) {
            const float v = key(run[i]);
            if (v < pivot) {
                std::swap(run[below_end++], run[i++]);
            } else if (pivot < v) {
                std::swap(run[i], run[--above_begin]);
            } else {
                ++i;
            }
        }
        if (mid < below_end) {
            hi = below_end;
        } else if (mid >= above_begin) {
            lo = above_begin;
        } else {
            return;
        }
    }
}

}  // namespace

void append_rebased(std::vector<Node>& target, std::span<const Node> source, std::uint32_t base) {
    for (const Node& node : source) target.push_back(rebased(node, base));
}

std::vector<Node> build_nodes(std::span<BuildEntry> entries, std::size_t offset) {
    const std::size_t n = entries.size();
    ensure(n > 0, "k-d build over an empty run");
    ensure(offset <= std::numeric_limits<std::uint32_t>::max() &&
               n <= std::numeric_limits<std::uint32_t>::max() - offset,
           "k-d leaf range does not fit u32 positions");
    if (n <= LEAF_SIZE) {
        return {Node{0.0f, LEAF_SPLIT_DIM, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset + n)}};
    }

    const std::uint8_t axis = split_axis(entries);
    const std::size_t mid = n / 2;
    select_median(entries, axis, mid);
    const float split_value = entries[mid].point[axis];

    std::vector<Node> left;
    std::vector<Node> right;
    auto build_left = [&] { left = build_nodes(entries.first(mid), offset); };
    auto build_right = [&] { right = build_nodes(entries.subspan(mid), offset + mid); };
    if (n >= PARALLEL_BUILD_MIN) {
        platform::parallel_invoke(build_left, build_right);
    } else {
        build_left();
        build_right();
    }

    // A tree over n entries has fewer than n nodes, so every index fits a u32.
    const std::uint32_t left_size = static_cast<std::uint32_t>(left.size());
    std::vector<Node> merged;
    merged.reserve(1 + left.size() + right.size());
    merged.push_back({split_value, axis, 1, 1 + left_size});
    append_rebased(merged, left, 1);
    append_rebased(merged, right, 1 + left_size);
    return merged;
}

KdTree KdTree::build(const PointTable& table) {
    ensure(table.rows <= MAX_POINTS, "a k-d tree holds fewer than 2^32 points");
    std::vector<Point> copied = to_points(table);
    const std::size_t n = copied.size();
    std::vector<BuildEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i) entries[i] = {copied[i], static_cast<std::uint32_t>(i)};
    copied = {};

    KdTree tree;
    if (n > 0) tree.nodes = build_nodes(entries, 0);
    tree.points.resize(n);
    tree.original_indices.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        tree.points[p] = entries[p].point;
        tree.original_indices[p] = entries[p].row;
    }
    return tree;
}

}  // namespace kesra::index
