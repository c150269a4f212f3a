/*
 * Decodes an engine record in the order serialize_engine writes its fields, and checks the decoded
 * fields as a separate step. deserialize_index reads the u32 kind number, refuses 4 or more, and
 * hands the rest to that kind's own deserialize. Validation of the fields tests max_dist and the
 * method name first, then the index against settings rebuilt from max_dist.
 */
#include "index/engine_record.hpp"

#include <bit>

namespace kesra::index::record {
namespace {

Expected<AnyIndex> deserialize_index(Reader& reader) {
    std::uint32_t variant = 0;
    KESRA_DECODE(variant, reader.u32());
    static_assert(KIND_COUNT == 4, "the message counts the kinds");
    if (variant >= KIND_COUNT) return value_error(invalid_value_message(variant, "variant index 0 <= i < 4"));
    // The kind's decode error is passed up as it stands.
    return with_kind(variant, [&]<class Index>(std::in_place_type_t<Index> kind) -> Expected<AnyIndex> {
        auto decoded = deserialize(reader, kind);
        if (!decoded.ok()) return std::move(decoded).error();
        return AnyIndex(std::move(decoded).value());
    });
}

}  // namespace

Expected<EngineFields> deserialize_engine(Reader& reader) {
    EngineFields fields;
    KESRA_DECODE(fields.index, deserialize_index(reader));
    KESRA_DECODE(fields.max_dist, reader.f32());
    KESRA_DECODE(fields.settings.method, reader.string());
    KESRA_DECODE(fields.settings.cells_per_radius, reader.u32());
    KESRA_DECODE(fields.settings.subtree_threshold, reader.word());
    KESRA_DECODE(fields.settings.graph_degree, reader.word());
    return fields;
}

Expected<void> validate(const AnyIndex& index) {
    return std::visit([](const auto& kind) { return validate(kind); }, index);
}

Expected<void> validate(const EngineFields& fields) {
    // Finite and greater than zero, judged on the bits: +0 < bits < +inf.
    const auto max_dist_bits = std::bit_cast<std::uint32_t>(fields.max_dist);
    // Positive finite floats lie strictly between these bit patterns: 1.0f (0x3F800000) passes,
    // while −1.0f (0xBF800000), −0, infinities and NaNs fail.
    if (max_dist_bits == 0 || max_dist_bits >= 0x7F800000u)
        return invalid_record("max_dist is not a positive finite number");
    if (fields.settings.method != KIND_NAMES[fields.index.index()])
        return invalid_record("method does not name the index kind");
    const IndexSettings settings = fields.settings.for_index(fields.max_dist);
    return std::visit([&](const auto& kind) { return validate(kind, settings); }, fields.index);
}

}  // namespace kesra::index::record
