// AnyIndex: one built index of any of the four kinds. The alternative's number is
// the kind's variant number in the engine record: 0 voxel grid, 1 k-d tree,
// 2 hybrid grid, 3 neighbour graph.
#pragma once

#include <variant>

#include "index/graph.hpp"
#include "index/hybrid.hpp"
#include "index/kdtree.hpp"
#include "index/voxel.hpp"

namespace kesra::index {

using AnyIndex = std::variant<VoxelGrid, KdTree, HybridGrid, KnnGraph>;

}  // namespace kesra::index
