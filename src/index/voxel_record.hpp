// The record of a VoxelGrid: cell_size, inv_cell_size, points, original_indices,
// cell_coords, cell_starts, cell_lookup and neighbour_offsets. This system lists
// cell_lookup in ascending cell index; a record may list it in any order.
// A written record is 60 + 16n + 32c + 12o bytes (n points, c cells, o offsets).
#pragma once

#include <utility>

#include "index/record.hpp"
#include "index/voxel.hpp"

namespace kesra::index::record {

inline constexpr std::size_t CELL_BYTES = 12;
inline constexpr std::size_t LOOKUP_ENTRY_BYTES = 16;

template <class Sink>
void put_cell(Sink& sink, const CellKey& cell) {
    sink.put_i32(cell.x);
    sink.put_i32(cell.y);
    sink.put_i32(cell.z);
}

template <class Sink>
void put_cell_list(Sink& sink, std::span<const CellKey> cells) {
    put_list(sink, cells, CELL_BYTES, [](Sink& s, const CellKey& c) { put_cell(s, c); });
}

// The fields of the record before cell_lookup, in record order.
template <class Sink>
void serialize_before_lookup(const VoxelGrid& grid, Sink& sink) {
    sink.put_f32(grid.cell_size);
    sink.put_f32(grid.inv_cell_size);
    put_point_list(sink, std::span<const Point>(grid.points));
    put_u32_list(sink, std::span<const std::uint32_t>(grid.original_indices));
    put_cell_list(sink, std::span<const CellKey>(grid.cell_coords));
    put_u32_list(sink, std::span<const std::uint32_t>(grid.cell_starts));
}

template <class Sink>
void serialize(const VoxelGrid& grid, Sink& sink) {
    serialize_before_lookup(grid, sink);
    // The map is cell_coords[j] → j (it is made from that list), listed in
    // ascending cell index.
    const std::size_t cells = grid.cell_coords.size();
    put_count(sink, cells);
    if constexpr (Sink::counts_only) {
        sink.add_items(cells, LOOKUP_ENTRY_BYTES);
    } else {
        for (std::size_t j = 0; j < cells; ++j) {
            put_cell(sink, grid.cell_coords[j]);
            sink.put_u32(static_cast<std::uint32_t>(j));
        }
    }
    put_cell_list(sink, std::span<const CellKey>(grid.neighbour_offsets));
}

// A cell: three i32. On a little-endian host its bytes are the record's.
inline CellKey decode_cell(const std::byte* at) {
    if constexpr (std::endian::native == std::endian::little && sizeof(CellKey) == CELL_BYTES) {
        CellKey cell;
        std::memcpy(&cell, at, CELL_BYTES);
        return cell;
    } else {
        return {static_cast<std::int32_t>(load_le<std::uint32_t>(at)),
                static_cast<std::int32_t>(load_le<std::uint32_t>(at + 4)),
                static_cast<std::int32_t>(load_le<std::uint32_t>(at + 8))};
    }
}

struct CellDecoder {
    CellKey operator()(const std::byte* at) const { return decode_cell(at); }
};

inline Expected<std::vector<CellKey>> read_cell_list(Reader& reader) {
    return read_list<CellKey, CELL_BYTES, CellDecoder>(reader);
}

// Reads the eight fields as they come, without comparing them with each other
// except for `cell_lookup`: its entries, read into a map in which of a key listed
// twice the later entry stays, are compared with `cell_coords`, and the outcome is
// kept as the map's listing for `validate`; the map itself is made from
// `cell_coords`.
Expected<VoxelGrid> deserialize_voxel_grid(Reader& reader);
// The same, chosen by kind where the kind is a template parameter.
inline Expected<VoxelGrid> deserialize(Reader& reader, std::in_place_type_t<VoxelGrid>) { return deserialize_voxel_grid(reader); }

// Checks every invariant of a built grid: one original row per point and each
// row once; cell_coords strictly ascending; cell_starts from 0, strictly rising,
// to n, one entry more than the cells; each cell's points in that cell under the
// grid's own inv_cell_size, none with a NaN coordinate; cell_lookup exactly
// cell_coords[j] → j; and neighbour_offsets the list that _neighbour_offsets
// builds for some r ≥ 1.
Expected<void> validate(const VoxelGrid& grid);

// Checks the fields construction derives from the settings, bit for bit:
// cell_size = max_dist / r in f32, r = max(cells_per_radius, 1);
// inv_cell_size = 1 / cell_size in f32; neighbour_offsets the list for r.
Expected<void> check_grid_settings(const VoxelGrid& grid, const IndexSettings& settings);

// check_grid_settings, then validate(grid).
Expected<void> validate(const VoxelGrid& grid, const IndexSettings& settings);

}  // namespace kesra::index::record
