#include "index/graph_record.hpp"

namespace kesra::index::record {

Decoded<KnnGraph> deserialize_knn_graph(Reader& reader) {
    KnnGraph graph;
    KESRA_DECODE(graph.entry_index, deserialize_hybrid_grid(reader));
    KESRA_DECODE(graph.degree, reader.word());
    KESRA_DECODE(graph.adjacency, read_u32_list(reader));
    return graph;
}

Fault validate(const KnnGraph& graph) {
    if (auto fault = validate(graph.entry_index)) return fault;
    const std::size_t n = graph.num_points();
    if (graph.degree == 0) return invalid_record("degree is 0");
    if (graph.adjacency.size() % graph.degree != 0 || graph.adjacency.size() / graph.degree != n)
        return invalid_record("adjacency does not hold degree slots per point");
    for (std::uint32_t slot : graph.adjacency)
        if (slot != NO_NEIGHBOUR && slot >= n) return invalid_record("adjacency names a position outside the points");
    return std::nullopt;
}

}  // namespace kesra::index::record
