#include "index/graph.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/parallel.hpp"

namespace kesra::index {

KnnGraph KnnGraph::build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius,
                         std::size_t subtree_threshold, std::size_t graph_degree) {
    const std::size_t n = table.rows;
    const std::size_t degree = std::max<std::size_t>(graph_degree, 1);
    auto adjacency_failure = [&] {
        return "graph_degree " + std::to_string(graph_degree) + ": an adjacency of " + std::to_string(n) + " × " +
               std::to_string(degree) + " slots cannot be allocated";
    };
    // Checked before the entry index is built, so that a size that cannot even be
    // written down ends the build before any work.
    std::size_t slots = 0;
    if (__builtin_mul_overflow(n, degree, &slots) || slots > SIZE_MAX / sizeof(std::uint32_t))
        throw SizeFailure(SizeFailure::Kind::Memory, adjacency_failure());

    KnnGraph graph;
    graph.entry_index = HybridGrid::build(table, max_dist, cells_per_radius, subtree_threshold);
    graph.degree = degree;
    allocating([&] { graph.adjacency.assign(slots, NO_NEIGHBOUR); }, adjacency_failure);
    // Below 2^62 now that the adjacency exists (or there are no rows to search for).
    const std::size_t wanted = degree + 1;

    const HybridGrid& entry_index = graph.entry_index;
    const std::vector<Point>& points = entry_index.grid.points;
    std::uint32_t* adjacency = graph.adjacency.data();
    const std::size_t tasks = (n + BUILD_CHUNK_ROWS - 1) / BUILD_CHUNK_ROWS;
    platform::parallel_for(tasks, [&](platform::Split& split) {
        for (std::size_t task : split) {
            // Epsilon 0.0: the collector is never done, so every search is exact.
            KnnCollector collector = allocating([&] { return KnnCollector(wanted, max_dist, 0.0f); }, [&] {
                return "graph_degree " + std::to_string(graph_degree) + ": room for " + std::to_string(degree) +
                       " + 2 candidates per build search cannot be allocated";
            });
            EmptyScratch no_scratch;
            const std::size_t first_row = task * BUILD_CHUNK_ROWS;
            const std::size_t last_row = std::min(first_row + BUILD_CHUNK_ROWS, n);
            for (std::size_t p = first_row; p < last_row; ++p) {
                collector.reset();
                entry_index.search(points[p], collector, no_scratch);
                std::uint32_t* row = adjacency + p * degree;
                std::size_t filled = 0;
                // The point itself is left out by position alone, so coincident
                // points list one another at distance 0.
                for (const Candidate& found : collector.sorted()) {
                    if (found.position == p) continue;
                    if (filled == degree) break;
                    row[filled++] = found.position;
                }
            }
        }
    });
    return graph;
}

}  // namespace kesra::index
