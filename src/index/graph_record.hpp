// The record of a KnnGraph: its entry_index's hybrid-grid record, then degree
// (u64) and adjacency (NO_NEIGHBOUR as FF FF FF FF); the hybrid record plus
// 16 + 4a bytes.
#pragma once

#include <utility>

#include "index/graph.hpp"
#include "index/hybrid_record.hpp"

namespace kesra::index::record {

template <class Sink>
void serialize(const KnnGraph& graph, Sink& sink) {
    serialize(graph.entry_index, sink);
    sink.put_u64(static_cast<std::uint64_t>(graph.degree));
    put_u32_list(sink, std::span<const std::uint32_t>(graph.adjacency));
}

// Reads the three fields as they come; degree must fit the machine word.
Expected<KnnGraph> deserialize_knn_graph(Reader& reader);
// The same, chosen by kind where the kind is a template parameter.
inline Expected<KnnGraph> deserialize(Reader& reader, std::in_place_type_t<KnnGraph>) { return deserialize_knn_graph(reader); }

// Checks the entry index as a HybridGrid, then: degree at least 1, adjacency
// exactly point count × degree slots, every slot NO_NEIGHBOUR or a position
// below the point count.
Expected<void> validate(const KnnGraph& graph);

// The entry index's settings (check_grid_settings), validate(graph), the
// entry index's dense cells, then degree = max(graph_degree, 1).
Expected<void> validate(const KnnGraph& graph, const IndexSettings& settings);

}  // namespace kesra::index::record
