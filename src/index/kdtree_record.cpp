#include "index/kdtree_record.hpp"

#include <algorithm>
#include <limits>

namespace kesra::index::record {

Decoded<Node> deserialize_node(Reader& reader) {
    const std::byte* at = reader.take(NODE_BYTES);
    if (!at) return end_of_input();
    return decode_node(at);
}

Decoded<std::vector<Node>> read_node_list(Reader& reader) {
    struct NodeDecoder {
        Node operator()(const std::byte* at) const { return decode_node(at); }
    };
    return read_list<Node, NODE_BYTES, NodeDecoder>(reader);
}

Decoded<KdTree> deserialize_kd_tree(Reader& reader) {
    KdTree tree;
    KESRA_DECODE(tree.points, read_point_list(reader));
    KESRA_DECODE(tree.original_indices, read_u32_list(reader));
    KESRA_DECODE(tree.nodes, read_node_list(reader));
    return tree;
}

Fault check_subtree(std::span<const Node> nodes, std::uint32_t root, std::size_t first, std::size_t end,
                    std::vector<bool>& reached) {
    struct Pending {
        std::uint32_t node;
        std::size_t internal_above;  // internal nodes on the path above this node
    };
    // Depth first, the left child (`first`) before the right one, so that leaves
    // come in position order. The depth limit bounds the pending list.
    std::vector<Pending> pending;
    pending.push_back({root, 0});
    std::size_t next_position = first;
    while (!pending.empty()) {
        const Pending at = pending.back();
        pending.pop_back();
        if (at.node >= nodes.size()) return invalid_record("a k-d child index lies outside the node list");
        if (reached[at.node]) return invalid_record("a k-d node is reached more than once");
        reached[at.node] = true;
        const Node& node = nodes[at.node];
        if (node.split_dim > LEAF_SPLIT_DIM) return invalid_record("a k-d split_dim is not 0, 1, 2 or 3");
        if (node.is_leaf()) {
            if (node.first != next_position || !(node.first < node.second) || node.second > end)
                return invalid_record("the k-d leaves do not cover their positions once each");
            next_position = node.second;
            continue;
        }
        if (at.internal_above + 1 > SEARCH_STACK_DEPTH - 1)
            return invalid_record("a k-d path passes too many internal nodes");
        pending.push_back({node.second, at.internal_above + 1});
        pending.push_back({node.first, at.internal_above + 1});
    }
    if (next_position != end) return invalid_record("the k-d leaves do not cover their positions once each");
    return std::nullopt;
}

Fault validate(const KdTree& tree) {
    const std::size_t n = tree.points.size();
    if (auto fault = check_permutation(tree.original_indices, n)) return fault;
    if (n > std::numeric_limits<std::uint32_t>::max())
        return invalid_record("more points than a u32 position can address");
    if (tree.nodes.empty() != (n == 0)) return invalid_record("nodes is empty but points is not, or the reverse");
    if (n == 0) return std::nullopt;
    std::vector<bool> reached(tree.nodes.size(), false);
    if (auto fault = check_subtree(tree.nodes, 0, 0, n, reached)) return fault;
    if (std::find(reached.begin(), reached.end(), false) != reached.end())
        return invalid_record("a k-d node is not reached from the root");
    return std::nullopt;
}

}  // namespace kesra::index::record
