// KnnGraph: the index kind "graph", an approximate index. Each point's row of
// `adjacency` lists its nearest other points strictly within the radius, found
// exactly at build time through a hybrid grid. A query finds its entry point
// exactly (the nearest point strictly within the radius, through the same hybrid
// grid), then walks the rows best-first from it, nearest unexpanded candidate
// first, offering every newly reached point to the collector. Points not linked
// to the entry through rows of points within the radius are never seen.
//
// `KnnGraph::build` makes a complete graph from a point table: the hybrid
// grid for the entry points first, then every point's row of neighbours.
//
// A built graph is read-only and may be searched by any number of threads at
// once, each with a GraphScratch of its own.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "index/hybrid.hpp"
#include "index/index.hpp"
#include "platform/zeroed_array.hpp"

namespace kesra::index {

// An adjacency slot without a neighbour; a row's slots after the first one are empty too.
inline constexpr std::uint32_t NO_NEIGHBOUR = 0xFFFFFFFF;
// Consecutive rows filled by one build task.
inline constexpr std::size_t BUILD_CHUNK_ROWS = 512;

// A binary min-heap of candidates in array layout, nearest first under the
// IEEE totalOrder of `dist2` (positions are never compared). `clear` keeps the
// storage, so a queue reused from walk to walk stops allocating once it has
// grown to its largest size.
class CandidateQueue {
public:
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    void clear() { heap_.clear(); }

    void push(Candidate candidate) {
        const std::int32_t key = total_order_key(candidate.dist2);
        std::size_t i = heap_.size();
        heap_.push_back(candidate);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(key < total_order_key(heap_[parent].dist2))) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = candidate;
    }

    // Removes and returns the nearest candidate; the queue must not be empty.
    Candidate pop() {
        const Candidate nearest = heap_.front();
        const Candidate last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        if (n == 0) return nearest;
        const std::int32_t key = total_order_key(last.dist2);
        std::size_t i = 0;
        for (;;) {
            std::size_t smallest = i;
            std::int32_t smallest_key = key;
            const std::size_t left = 2 * i + 1;
            const std::size_t right = left + 1;
            if (left < n && total_order_key(heap_[left].dist2) < smallest_key) {
                smallest = left;
                smallest_key = total_order_key(heap_[left].dist2);
            }
            if (right < n && total_order_key(heap_[right].dist2) < smallest_key) smallest = right;
            if (smallest == i) break;
            heap_[i] = heap_[smallest];
            i = smallest;
        }
        heap_[i] = last;
        return nearest;
    }

private:
    std::vector<Candidate> heap_;
};

// The graph search's per-split state, reused for every row of one worker-side
// split. It allocates nothing until the first walk that finds an entry.
struct GraphScratch {
    // Per position: the epoch of the walk that last reached it; 0 = none. Taken
    // zeroed from the system, so a walk costs only the stamps it touches.
    platform::ZeroedArray<std::uint32_t> visited;
    CandidateQueue candidates;           // reached and not yet expanded by the current walk
    std::uint32_t epoch = 0;             // stamp of the current walk, 1 … 2^32 − 1

    // The entry search's collector, kept between queries so that a search makes
    // no allocation; re-made whenever the radius it needs changes. Holds nothing
    // that outlives one query's result.
    std::optional<KnnCollector> entry_collector;

    // Starts a walk over `points` points: fresh zeroed stamps when the list does
    // not fit or once the stamps are used up, an empty queue. Stamps that cannot
    // be allocated are a SizeFailure naming their size.
    void begin_walk(std::size_t points) {
        if (visited.size() != points || epoch == std::numeric_limits<std::uint32_t>::max()) {
            visited = platform::ZeroedArray<std::uint32_t>();  // the old stamps go first: never two at once
            visited = allocating([&] { return platform::ZeroedArray<std::uint32_t>(points); }, [&] {
                return "graph walks: visit stamps for " + std::to_string(points) + " points (" +
                       bytes_text(points, sizeof(std::uint32_t)) + " per worker) cannot be allocated";
            });
            epoch = 1;
        } else {
            ++epoch;
        }
        candidates.clear();
    }

    // A reset KnnCollector(1, radius, 0.0).
    KnnCollector& entry_collector_for(float radius) {
        const std::uint32_t wanted_bits = std::bit_cast<std::uint32_t>(radius * radius);
        if (!entry_collector || std::bit_cast<std::uint32_t>(entry_collector->max_dist2()) != wanted_bits) {
            entry_collector.emplace(1, radius, 0.0f);
        }
        entry_collector->reset();
        return *entry_collector;
    }
};

class KnnGraph {
public:
    using Scratch = GraphScratch;

    HybridGrid entry_index;                // over the search points; its grid's positions are the graph's
    std::size_t degree = 1;                // slots per row, at least 1
    std::vector<std::uint32_t> adjacency;  // point count × degree slots, row-major

    // The entry index's limit: positions then stay below NO_NEIGHBOUR.
    static constexpr std::size_t MAX_POINTS = HybridGrid::MAX_POINTS;

    // Builds the hybrid grid, then every row from an exact (degree + 1)-nearest
    // search around its point, in tasks of BUILD_CHUNK_ROWS rows on the current
    // worker pool. `graph_degree` 0 acts as 1. An adjacency or a build collector
    // that cannot be allocated (point count × degree slots, degree + 2
    // candidates) is a SizeFailure naming `graph_degree`.
    static KnnGraph build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius,
                          std::size_t subtree_threshold, std::size_t graph_degree);

    template <Collector C>
    void search(const Point& q, C& collector, Scratch& scratch) const {
        const std::size_t n = entry_index.grid.points.size();
        if (n == 0) return;

        KnnCollector& entry_search = scratch.entry_collector_for(std::sqrt(collector.bound()));
        EmptyScratch no_scratch;
        entry_index.search(q, entry_search, no_scratch);
        if (entry_search.size() == 0) return;
        const Candidate entry = entry_search.heap()[0];

        // Rows are read only through positions below n and a length that is
        // exactly n rows (a decoded graph might not have it).
        ensure(degree != 0 && adjacency.size() % degree == 0 && adjacency.size() / degree == n,
               "graph adjacency does not hold one row per point");
        ensure(entry.position < n, "graph entry outside the points");

        scratch.begin_walk(n);
        const std::uint32_t epoch = scratch.epoch;
        std::uint32_t* visited = scratch.visited.data();
        const Point* points = entry_index.grid.points.data();

        visited[entry.position] = epoch;
        if (!(entry.dist2 >= collector.bound())) collector.offer(entry.dist2, entry.position);
        scratch.candidates.push(entry);

        while (!scratch.candidates.empty()) {
            const Candidate nearest = scratch.candidates.pop();
            if (nearest.dist2 >= collector.bound()) return;
            const std::uint32_t* row = adjacency.data() + static_cast<std::size_t>(nearest.position) * degree;
            for (std::size_t slot = 0; slot < degree; ++slot) {
                const std::uint32_t neighbour = row[slot];
                if (neighbour == NO_NEIGHBOUR) break;
                ensure(neighbour < n, "graph row names a position outside the points");
                if (visited[neighbour] == epoch) continue;
                visited[neighbour] = epoch;
                const float d2 = squared_distance(q, points[neighbour]);
                if (!(d2 >= collector.bound())) collector.offer(d2, neighbour);
                if (d2 < collector.bound()) scratch.candidates.push({d2, neighbour});
            }
            if (collector.done()) return;
        }
    }
};

// The search points the graph holds, and the caller's row of each point
// position: those of its entry index, whose positions are the graph's.
inline std::size_t num_points(const KnnGraph& graph) { return num_points(graph.entry_index); }
inline std::span<const std::uint32_t> original_indices(const KnnGraph& graph) {
    return original_indices(graph.entry_index);
}

static_assert(NeighbourIndex<KnnGraph>);

}  // namespace kesra::index
