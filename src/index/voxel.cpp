#include "index/voxel.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/parallel.hpp"
#include "platform/parallel_sort.hpp"

namespace kesra::index {
namespace {

struct KeyedRow {
    CellKey cell;
    std::uint32_t row;
};

std::int32_t cell_gap(const CellKey& offset) {
    auto axis = [](std::int32_t d) {
        std::int32_t beyond = std::max((d < 0 ? -d : d) - 1, 0);
        return beyond * beyond;
    };
    return (axis(offset.x) + axis(offset.y)) + axis(offset.z);
}

}  // namespace

std::vector<CellKey> _neighbour_offsets(std::int32_t r) {
    ensure(r >= 1, "an offset list needs at least one cell per radius");
    const std::size_t side = 2 * static_cast<std::size_t>(r) + 1;  // below 2^32
    auto describe = [&] {
        return "cells_per_radius " + std::to_string(r) + ": an offset list of " + std::to_string(side) +
               "³ entries cannot be allocated";
    };
    std::size_t count = 0;
    if (__builtin_mul_overflow(side * side, side, &count) || count > SIZE_MAX / sizeof(CellKey))
        throw SizeFailure(SizeFailure::Kind::Memory, describe());
    std::vector<CellKey> offsets;
    allocating([&] { offsets.reserve(count); }, describe);
    for (std::int32_t dx = -r; dx <= r; ++dx)
        for (std::int32_t dy = -r; dy <= r; ++dy)
            for (std::int32_t dz = -r; dz <= r; ++dz) offsets.push_back({dx, dy, dz});
    std::stable_sort(offsets.begin(), offsets.end(),
                     [](const CellKey& a, const CellKey& b) { return cell_gap(a) < cell_gap(b); });
    return offsets;
}

VoxelGrid VoxelGrid::build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius) {
    // r is a signed 32-bit count of cells per radius; beyond its range the
    // offset list could not be formed at all.
    if (cells_per_radius > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        throw SizeFailure(SizeFailure::Kind::Overflow,
                          "cells_per_radius " + std::to_string(cells_per_radius) +
                              " does not fit a signed 32-bit integer");
    ensure(table.rows <= MAX_POINTS, "a grid holds at most 2^32 - 1 points");
    const std::int32_t r = cells_per_radius == 0 ? 1 : static_cast<std::int32_t>(cells_per_radius);

    VoxelGrid grid;
    // First, so that an offset list that cannot be had ends the build before any
    // other work.
    grid.neighbour_offsets = _neighbour_offsets(r);
    grid.cell_size = max_dist / static_cast<float>(r);
    grid.inv_cell_size = 1.0f / grid.cell_size;

    const std::vector<Point> copied = to_points(table);
    const std::size_t n = copied.size();

    std::vector<KeyedRow> keyed(n);
    const float inv = grid.inv_cell_size;
    platform::parallel_map(std::span<KeyedRow>(keyed), [&](std::size_t i) {
        return KeyedRow{cell_coordinates(copied[i], inv), static_cast<std::uint32_t>(i)};
    });
    // By cell alone: the rows of one cell end in an order fixed by the input.
    platform::parallel_sort(std::span<KeyedRow>(keyed),
                            [](const KeyedRow& a, const KeyedRow& b) { return a.cell < b.cell; });

    grid.points.reserve(n);
    grid.original_indices.reserve(n);
    for (std::size_t p = 0; p < n; ++p) {
        const KeyedRow& entry = keyed[p];
        if (grid.cell_coords.empty() || grid.cell_coords.back() != entry.cell) {
            grid.cell_coords.push_back(entry.cell);
            grid.cell_starts.push_back(static_cast<std::uint32_t>(p));
        }
        grid.points.push_back(copied[entry.row]);
        grid.original_indices.push_back(entry.row);
    }
    grid.cell_starts.push_back(static_cast<std::uint32_t>(n));

    grid.measure_cells();
    return grid;
}

void VoxelGrid::measure_cells() {
    // The count first: the list compared with is made only for a grid of one
    // cell per radius, so that its failure to allocate names that grid's own
    // setting, never one the caller did not ask for.
    unit_offsets = neighbour_offsets.size() == 3 * 3 * 3 && neighbour_offsets == _neighbour_offsets(1);
    if (cell_coords.empty()) {
        cell_lookup = CellLookup{};
        cell_starts_table = CellStartsTable{};
        return;
    }
    const CellListShape shape = shape_of(cell_coords);
    cell_lookup = CellLookup::of(cell_coords, shape);
    cell_starts_table = CellStartsTable::of(shape.bounds, cell_size, inv_cell_size, offset_reach());
}

}  // namespace kesra::index
