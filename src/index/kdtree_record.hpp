// The records of a Node (split_value f32, split_dim u8, first u32, second u32:
// 13 bytes) and of a KdTree (points, original_indices, nodes: 24 + 16n + 13k
// bytes), and the checks that a decoded node list is a tree a search can walk.
#pragma once

#include <utility>

#include <vector>

#include "index/kdtree.hpp"
#include "index/record.hpp"

namespace kesra::index::record {

inline constexpr std::size_t NODE_BYTES = 13;

template <class Sink>
void serialize(const Node& node, Sink& sink) {
    sink.put_f32(node.split_value);
    sink.put_u8(node.split_dim);
    sink.put_u32(node.first);
    sink.put_u32(node.second);
}

template <class Sink>
void put_node_list(Sink& sink, std::span<const Node> nodes) {
    put_list(sink, nodes, NODE_BYTES, [](Sink& s, const Node& node) { serialize(node, s); });
}

template <class Sink>
void serialize(const KdTree& tree, Sink& sink) {
    put_point_list(sink, std::span<const Point>(tree.points));
    put_u32_list(sink, std::span<const std::uint32_t>(tree.original_indices));
    put_node_list(sink, std::span<const Node>(tree.nodes));
}

inline Node decode_node(const std::byte* at) {
    return {std::bit_cast<float>(load_le<std::uint32_t>(at)), std::to_integer<std::uint8_t>(at[4]),
            load_le<std::uint32_t>(at + 5), load_le<std::uint32_t>(at + 9)};
}

Expected<Node> deserialize_node(Reader& reader);
Expected<std::vector<Node>> read_node_list(Reader& reader);

// Reads the three fields as they come.
Expected<KdTree> deserialize_kd_tree(Reader& reader);
// The same, chosen by kind where the kind is a template parameter.
inline Expected<KdTree> deserialize(Reader& reader, std::in_place_type_t<KdTree>) { return deserialize_kd_tree(reader); }

// Checks the subtree of `nodes` rooted at `root` over `points`, the list its
// leaf ranges index: every node it reaches is reached once and was not reached
// before (`reached`, one flag per node, is updated); split_dim is 0 to 3; child
// indices lie inside `nodes`; no root-to-leaf path passes more than
// SEARCH_STACK_DEPTH - 1 internal nodes; the leaves, nearer child first, hold
// non-empty ranges that follow one another and cover exactly the positions
// [first, end), which lie inside `points`; no point of the leaves has a NaN
// coordinate; and every internal node's split_value is what the build leaves
// there: the least coordinate on its axis of the points below its right child,
// with no point below its left child above it.
Expected<void> check_subtree(std::span<const Node> nodes, std::span<const Point> points, std::uint32_t root,
                    std::size_t first, std::size_t end, std::vector<bool>& reached);

// Checks every invariant of a built tree: one original row per point and each
// row once; nodes empty exactly when there are no points; and the nodes one
// tree, rooted at 0, that reaches every node and covers every position, with
// the split values of a build over the points (see check_subtree).
Expected<void> validate(const KdTree& tree);

// A tree takes no engine settings: the same checks as validate(tree).
Expected<void> validate(const KdTree& tree, const IndexSettings& settings);

}  // namespace kesra::index::record
