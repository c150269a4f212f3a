// The doc texts of KesraNNSEngine and its members. Each starts with its text
// signature, which the interpreter shows as the member's signature.
#pragma once

#include <string>
#include <string_view>

#include "index/index_settings.hpp"

namespace kesra::docs {

// The static_assert below compares only the part up to and including "\n--\n\n" against the
// signature built from the EngineSettings defaults. The description after it is free text. If a
// default changes, this literal must be edited to match, or compilation stops.
inline constexpr char CLASS_DOC[] =
    "KesraNNSEngine(search_points, max_dist, method=\"voxel\", cells_per_radius=1, subtree_threshold=64, "
    "graph_degree=16)\n--\n\n"
    "The native engine behind `kesra.nns.KesraNNS`: a radius-limited nearest-neighbour index over a 3-D point "
    "cloud.";

namespace detail {

// Prepends each remainder, so digits come out most significant first. For example, 64 gives "4"
// and then "64". The do-while makes zero give "0" rather than an empty string.
constexpr std::string decimal(std::size_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

// The constructor's text signature as the defaults of index::EngineSettings
// give it.
constexpr std::string class_signature() {
    // A default-constructed value carries the same defaults that engine_new keeps for parameters
    // the caller does not pass, so both read from one source.
    const index::EngineSettings defaults;
    // The order and spelling here must match CLASS_DOC character for character, including the
    // quotes around the method and the trailing separator.
    return "KesraNNSEngine(search_points, max_dist, method=\"" + defaults.method +
           "\", cells_per_radius=" + decimal(defaults.cells_per_radius) +
           ", subtree_threshold=" + decimal(defaults.subtree_threshold) +
           ", graph_degree=" + decimal(defaults.graph_degree) + ")\n--\n\n";
}

// A prefix test, so only the signature is held to the defaults and the rest of the class text can
// change freely.
constexpr bool class_doc_shows_the_defaults() { return std::string_view(CLASS_DOC).starts_with(class_signature()); }

}  // namespace detail

// The class doc is a literal, so that the type's slot table can hold it; its
// text signature is held to the defaults the constructor uses.
static_assert(detail::class_doc_shows_the_defaults(), "CLASS_DOC's text signature names the EngineSettings defaults");

// Before the "\n--\n\n" separator is the interpreter's text-signature form, where "$self" marks
// the bound instance that is hidden from the shown signature.
inline constexpr char GRID_STATS_DOC[] =
    "grid_stats($self)\n--\n\n"
    "Statistics about the voxel grid's occupancy, for choosing between methods\n\n"
    "Returns:\n"
    "    Dict with `num_cells`, `max_points_per_cell` and `mean_points_per_cell`\n"
    "    (plus `num_subtrees` for the hybrid method), or None for methods that\n"
    "    don't use a grid";

// Unlike the class signature, nothing checks these defaults against the values
// engine_find_neighbours starts from (0, 0.0f, false), so they must be kept in step by hand.
inline constexpr char FIND_DOC[] =
    "find_neighbours($self, query_points, num_neighbours, num_threads=0, epsilon=0.0, progress=False)\n--\n\n"
    "Find neighbours of query points within search points\n\n"
    "Args:\n"
    "    query_points: Points to search for neighbours of (Q, 3)\n"
    "    num_neighbours: Maximum number of neighbours to search for\n"
    "    num_threads: Number of parallel threads to use for this call. `0` uses\n"
    "        the worker pool's default size (all available processors)\n"
    "    epsilon: Once `num_neighbours` neighbours closer than this have been found,\n"
    "        the search for that query point stops early\n"
    "    progress: Show a progress bar over query points\n\n"
    "Returns:\n"
    "    Indices of neighbouring points for each query point (Q, num_neighbours), -1 padded\n"
    "    Distance from query point to each neighbour (Q, num_neighbours), -1 padded";

// A worked case of the weighting: with p = 2, a neighbour at half the radius contributes (1 -
// 0.5)^2 = 0.25. With p = 0, every neighbour within the radius contributes 1.
inline constexpr char COUNT_DOC[] =
    "count_neighbours($self, query_points, num_threads=0, distance_weight_factor=None, progress=False)\n--\n\n"
    "Count how many neighbours exist within the search radius of each query point,\n"
    "optionally weighting each neighbour's contribution by its distance\n\n"
    "Args:\n"
    "    query_points: Points to search for neighbours of (Q, 3)\n"
    "    num_threads: Number of parallel threads to use for this call. `0` uses\n"
    "        the worker pool's default size (all available processors)\n"
    "    distance_weight_factor: None counts the neighbours exactly. A value p, which\n"
    "        must be non-negative, makes each neighbour within the search radius\n"
    "        contribute (1 - distance / search_radius) raised to the power p instead,\n"
    "        from 1 at zero distance down to 0 at the search radius\n"
    "    progress: Show a progress bar over query points\n\n"
    "Returns:\n"
    "    Number of neighbours (or distance-weighted sum) within radius for each query\n"
    "    point (Q,)";

inline constexpr char GETSTATE_DOC[] =
    "__getstate__($self)\n--\n\nImplement serialisation (pickling) for KesraNNS objects";
inline constexpr char SETSTATE_DOC[] =
    "__setstate__($self, state)\n--\n\nImplement deserialisation (unpickling) for KesraNNS objects";
// The placeholder construction is the engine build over zero rows, whose allocation-failure
// message omits the point count.
inline constexpr char GETNEWARGS_DOC[] =
    "__getnewargs__($self)\n--\n\n"
    "Arguments pickle passes to `__new__` before `__setstate__` restores the real\n"
    "state. An empty pointcloud keeps that placeholder construction trivial";

}  // namespace kesra::docs
