/*
 * Decodes a KnnGraph record field by field and checks a decoded graph before any search reads it.
 * The checks are layered: the structure alone (entry index, degree, one row per point, every slot
 * empty or a point), then against the settings it should have been built with. They cover the same
 * conditions that KnnGraph::search otherwise stops on with ensure at query time.
 */
#include "index/graph_record.hpp"

#include <algorithm>

namespace kesra::index::record {

Expected<KnnGraph> deserialize_knn_graph(Reader& reader) {
    KnnGraph graph;
    KESRA_DECODE(graph.entry_index, deserialize_hybrid_grid(reader));
    KESRA_DECODE(graph.degree, reader.word());
    KESRA_DECODE(graph.adjacency, read_u32_list(reader));
    return graph;
}

Expected<void> validate(const KnnGraph& graph) {
    KESRA_TRY(validate(graph.entry_index));
    const std::size_t n = num_points(graph);
    if (graph.degree == 0) return invalid_record("degree is 0");
    // The modulo rejects a trailing partial row that the division alone would let through: n = 3,
    // degree = 2, 7 slots gives 7 / 2 = 3 but 7 % 2 = 1.
    if (graph.adjacency.size() % graph.degree != 0 || graph.adjacency.size() / graph.degree != n)
        return invalid_record("adjacency does not hold degree slots per point");
    // slot + 1 wraps NO_NEIGHBOUR to 0, so one unsigned comparison per slot
    // (n < 2^32 here) finds a position outside the points; blocks keep the
    // loop free of branches.
    const std::uint32_t limit = static_cast<std::uint32_t>(n);
    const std::uint32_t* slots = graph.adjacency.data();
    const std::size_t total = graph.adjacency.size();
    constexpr std::size_t BLOCK = 4096;
    for (std::size_t begin = 0; begin < total; begin += BLOCK) {
        const std::size_t end = std::min(total, begin + BLOCK);
        std::uint32_t outside = 0;
        // With limit 5: slot 4 gives 5 > 5, false; slot 5 gives 6 > 5, true; NO_NEIGHBOUR gives 0
        // > 5, false.
        for (std::size_t i = begin; i < end; ++i) outside |= static_cast<std::uint32_t>(slots[i] + 1u > limit);
        if (outside) return invalid_record("adjacency names a position outside the points");
    }
    return {};
}

Expected<void> validate(const KnnGraph& graph, const IndexSettings& settings) {
    KESRA_TRY(check_grid_settings(graph.entry_index.grid, settings));
    KESRA_TRY(validate(graph));
    KESRA_TRY(check_dense_cells(graph.entry_index, settings.subtree_threshold));
    // build treats graph_degree 0 as 1, so a record built with 0 holds degree 1.
    if (graph.degree != std::max<std::size_t>(settings.graph_degree, 1))
        return invalid_record("degree is not max(graph_degree, 1)");
    return {};
}

}  // namespace kesra::index::record
