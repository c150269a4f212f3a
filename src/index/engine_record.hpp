// The engine record: the pickled state of an engine, its six fields in order
// with no header: the index as its variant number (u32: 0 voxel grid, 1 k-d
// tree, 2 hybrid grid, 3 neighbour graph) followed by that kind's record, then
// max_dist (f32), method (string), cells_per_radius (u32), subtree_threshold
// and graph_degree (u64 each). 36 bytes plus the method's length plus the index
// record.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "index/graph_record.hpp"
#include "index/hybrid_record.hpp"
#include "index/index_settings.hpp"
#include "index/kdtree_record.hpp"
#include "index/kinds.hpp"
#include "index/voxel_record.hpp"

namespace kesra::index::record {

// The engine's fields as the record holds them.
struct EngineFields {
    AnyIndex index;
    float max_dist = 0.0f;
    EngineSettings settings;
};

template <class Sink>
void serialize_engine(const AnyIndex& index, float max_dist, const EngineSettings& settings, Sink& sink) {
    sink.put_u32(static_cast<std::uint32_t>(index.index()));
    std::visit([&](const auto& kind) { serialize(kind, sink); }, index);
    sink.put_f32(max_dist);
    put_string(sink, settings.method);
    sink.put_u32(settings.cells_per_radius);
    sink.put_u64(static_cast<std::uint64_t>(settings.subtree_threshold));
    sink.put_u64(static_cast<std::uint64_t>(settings.graph_degree));
}

// Reads one whole engine record, leaving whatever follows it unread. Neither
// the index nor the settings are compared with anything.
Expected<EngineFields> deserialize_engine(Reader& reader);

// The invariant checks of the index's own kind.
Expected<void> validate(const AnyIndex& index);

// Everything a record written by this system satisfies: max_dist positive and
// finite; method the name of the decoded kind; and the index valid for its
// kind and consistent with the settings, as construction would have made it
// from them (validate(kind, IndexSettings)).
Expected<void> validate(const EngineFields& fields);

}  // namespace kesra::index::record
