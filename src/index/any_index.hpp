// AnyIndex: one built index of any of the four kinds. The alternative's number is
// the kind's variant number in the engine record: 0 voxel grid, 1 k-d tree,
// 2 hybrid grid, 3 neighbour graph.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "index/graph.hpp"
#include "index/hybrid.hpp"
#include "index/kdtree.hpp"
#include "index/voxel.hpp"

namespace kesra::index {

using AnyIndex = std::variant<VoxelGrid, KdTree, HybridGrid, KnnGraph>;

// The method name of each kind, in variant order.
inline constexpr std::array<std::string_view, 4> KIND_NAMES = {"voxel", "kdtree", "hybrid", "graph"};
static_assert(KIND_NAMES.size() == std::variant_size_v<AnyIndex>);

}  // namespace kesra::index
