#include "index/voxel_record.hpp"

#include <algorithm>

namespace kesra::index::record {

Decoded<VoxelGrid> deserialize_voxel_grid(Reader& reader) {
    VoxelGrid grid;
    KESRA_DECODE(grid.cell_size, reader.f32());
    KESRA_DECODE(grid.inv_cell_size, reader.f32());
    KESRA_DECODE(grid.points, read_point_list(reader));
    KESRA_DECODE(grid.original_indices, read_u32_list(reader));
    KESRA_DECODE(grid.cell_coords, read_list<CellKey>(reader, CELL_BYTES, decode_cell));
    KESRA_DECODE(grid.cell_starts, read_u32_list(reader));

    std::size_t entries = 0;
    KESRA_DECODE(entries, reader.count());
    // Room for every entry the remaining input can hold, and no more, so that a
    // sound record fills its map without growing it.
    grid.cell_lookup.reserve(std::min(entries, std::max(MAP_RESERVE_LIMIT, reader.remaining() / LOOKUP_ENTRY_BYTES)));
    for (std::size_t i = 0; i < entries; ++i) {
        const std::byte* at = reader.take(LOOKUP_ENTRY_BYTES);
        if (!at) return end_of_input();
        grid.cell_lookup.insert_or_assign(decode_cell(at), load_le<std::uint32_t>(at + CELL_BYTES));
    }

    KESRA_DECODE(grid.neighbour_offsets, read_list<CellKey>(reader, CELL_BYTES, decode_cell));
    return grid;
}

namespace {

// r ≥ 1 with (2r + 1)³ == count, if there is one.
std::optional<std::int32_t> radius_of_offset_count(std::size_t count) {
    for (std::uint64_t side = 3;; side += 2) {
        const std::uint64_t cube = side * side * side;
        if (cube == count) return static_cast<std::int32_t>((side - 1) / 2);
        if (cube > count) return std::nullopt;
    }
}

Fault check_cells(const VoxelGrid& grid) {
    const std::size_t n = grid.points.size();
    const std::size_t cells = grid.cell_coords.size();
    for (std::size_t j = 1; j < cells; ++j)
        if (!(grid.cell_coords[j - 1] < grid.cell_coords[j]))
            return invalid_record("cell_coords is not strictly ascending");

    const auto& starts = grid.cell_starts;
    if (starts.size() != cells + 1) return invalid_record("cell_starts does not have one entry more than the cells");
    if (starts.front() != 0) return invalid_record("cell_starts does not begin at 0");
    for (std::size_t j = 1; j < starts.size(); ++j)
        if (!(starts[j - 1] < starts[j])) return invalid_record("cell_starts is not strictly increasing");
    if (starts.back() != n) return invalid_record("cell_starts does not end at the number of points");

    for (std::size_t j = 0; j < cells; ++j)
        for (std::uint32_t p = starts[j]; p < starts[j + 1]; ++p)
            if (cell_coordinates(grid.points[p], grid.inv_cell_size) != grid.cell_coords[j])
                return invalid_record("a point lies outside the cell that holds it");

    if (grid.cell_lookup.size() != cells) return invalid_record("cell_lookup does not hold one entry per cell");
    for (std::size_t j = 0; j < cells; ++j) {
        auto found = grid.cell_lookup.find(grid.cell_coords[j]);
        if (found == grid.cell_lookup.end() || found->second != j)
            return invalid_record("cell_lookup does not map every cell to its index");
    }
    return std::nullopt;
}

}  // namespace

Fault validate(const VoxelGrid& grid) {
    if (auto fault = check_permutation(grid.original_indices, grid.points.size())) return fault;
    if (grid.points.size() > std::numeric_limits<std::uint32_t>::max())
        return invalid_record("more points than a u32 position can address");
    if (auto fault = check_cells(grid)) return fault;

    auto r = radius_of_offset_count(grid.neighbour_offsets.size());
    if (!r || grid.neighbour_offsets != _neighbour_offsets(*r))
        return invalid_record("neighbour_offsets is not a complete offset list");
    return std::nullopt;
}

}  // namespace kesra::index::record
