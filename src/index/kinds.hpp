// The table of index kinds. Each kind is one row, `KindRow<Index>`: its method
// name, how it is built from the settings and the grain of its build's
// parallel steps; its place in `AnyIndex` is its
// variant number, which the engine record stores. Building by name, the list of
// names, reading a record's index and the two query drivers over any kind all
// read this table, and nothing else lists the kinds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "index/drivers.hpp"
#include "index/graph.hpp"
#include "index/hybrid.hpp"
#include "index/index_settings.hpp"
#include "index/kdtree.hpp"
#include "index/voxel.hpp"

namespace kesra::index {

template <class Index>
struct KindRow;

template <>
struct KindRow<VoxelGrid> {
    static constexpr std::string_view name = "voxel";
    // Points per work item of the parallel steps of a build: the cell keys and the sort.
    static constexpr std::size_t build_grain = platform::MAP_BLOCK;
    static VoxelGrid build(const PointTable& points, const IndexSettings& s) {
        return VoxelGrid::build(points, s.max_dist, s.cells_per_radius);
    }
};

template <>
struct KindRow<KdTree> {
    static constexpr std::string_view name = "kdtree";
    // The halves are forked down to runs of fewer points than this.
    static constexpr std::size_t build_grain = PARALLEL_BUILD_MIN;
    static KdTree build(const PointTable& points, const IndexSettings&) { return KdTree::build(points); }
};

template <>
struct KindRow<HybridGrid> {
    static constexpr std::string_view name = "hybrid";
    static constexpr std::size_t build_grain = platform::MAP_BLOCK;
    static HybridGrid build(const PointTable& points, const IndexSettings& s) {
        return HybridGrid::build(points, s.max_dist, s.cells_per_radius, s.subtree_threshold);
    }
};

template <>
struct KindRow<KnnGraph> {
    static constexpr std::string_view name = "graph";
    // The row tasks of the graph's adjacency.
    static constexpr std::size_t build_grain = BUILD_CHUNK_ROWS;
    static KnnGraph build(const PointTable& points, const IndexSettings& s) {
        return KnnGraph::build(points, s.max_dist, s.cells_per_radius, s.subtree_threshold, s.graph_degree);
    }
};

// One built index of any kind; the alternative's number is the kind's variant number.
using AnyIndex = std::variant<VoxelGrid, KdTree, HybridGrid, KnnGraph>;
inline constexpr std::size_t KIND_COUNT = std::variant_size_v<AnyIndex>;

namespace detail {

template <std::size_t... V>
constexpr std::array<std::string_view, sizeof...(V)> kind_names(std::index_sequence<V...>) {
    return {KindRow<std::variant_alternative_t<V, AnyIndex>>::name...};
}

}  // namespace detail

// The method name of each kind, in variant order.
inline constexpr std::array<std::string_view, KIND_COUNT> KIND_NAMES =
    detail::kind_names(std::make_index_sequence<KIND_COUNT>{});

// The variant number of the kind whose name is `name`, byte for byte.
constexpr std::optional<std::size_t> kind_named(std::string_view name) {
    for (std::size_t v = 0; v < KIND_COUNT; ++v)
        if (KIND_NAMES[v] == name) return v;
    return std::nullopt;
}

// Calls `f(std::in_place_type<Index>)` for the kind with variant number
// `variant` and returns its result; `variant` is below KIND_COUNT.
template <class F>
auto with_kind(std::size_t variant, F&& f) {
    using Result = decltype(f(std::in_place_type<std::variant_alternative_t<0, AnyIndex>>));
    return [&]<std::size_t... V>(std::index_sequence<V...>) -> Result {
        std::optional<Result> result;
        ((variant == V ? (void)result.emplace(f(std::in_place_type<std::variant_alternative_t<V, AnyIndex>>)) : void()),
         ...);
        ensure(result.has_value(), "variant number outside the kinds");
        return std::move(*result);
    }(std::make_index_sequence<KIND_COUNT>{});
}

// Builds the kind with variant number `variant` over `points` on the current
// worker pool.
inline AnyIndex build_kind(std::size_t variant, const PointTable& points, const IndexSettings& settings) {
    return with_kind(variant, [&]<class Index>(std::in_place_type_t<Index>) -> AnyIndex {
        return KindRow<Index>::build(points, settings);
    });
}

// The most workers a build of the kind with variant number `variant` over
// `rows` points can keep busy.
inline std::size_t build_items(std::size_t variant, std::size_t rows) {
    return with_kind(variant, [&]<class Index>(std::in_place_type_t<Index>) {
        return (rows + KindRow<Index>::build_grain - 1) / KindRow<Index>::build_grain;
    });
}

// The most search points an index of the kind with variant number `variant` can hold.
inline std::size_t max_points(std::size_t variant) {
    return with_kind(variant, []<class Index>(std::in_place_type_t<Index>) { return Index::MAX_POINTS; });
}

// The most search points an index of any kind can hold: a longer table is
// refused whatever method it names, known or not.
inline constexpr std::size_t MAX_POINTS_OF_ANY_KIND = []<std::size_t... V>(std::index_sequence<V...>) {
    return std::max({std::variant_alternative_t<V, AnyIndex>::MAX_POINTS...});
}(std::make_index_sequence<KIND_COUNT>{});

// The number of search points an index of any kind holds.
inline std::size_t num_points(const AnyIndex& index) {
    return std::visit([](const auto& kind) { return num_points(kind); }, index);
}

// The query drivers over an index of any kind, on the current worker pool.
inline KnnTables find_neighbours(const AnyIndex& index, const PointTable& queries, std::size_t k, float max_dist,
                                 float epsilon, bool progress) {
    return std::visit(
        [&](const auto& kind) {
            return find_neighbours(kind, original_indices(kind), queries, k, max_dist, epsilon, progress);
        },
        index);
}
inline platform::Table<float> count_neighbours(const AnyIndex& index, const PointTable& queries, float max_dist,
                                               std::optional<float> weight, bool progress) {
    return std::visit(
        [&](const auto& kind) { return count_neighbours(kind, queries, max_dist, weight, progress); }, index);
}

}  // namespace kesra::index
