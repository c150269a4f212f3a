#include "index/voxel_record.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kesra::index::record {

namespace {

CellKey entry_cell(const std::byte* entries, std::size_t i) { return decode_cell(entries + i * LOOKUP_ENTRY_BYTES); }
std::uint32_t entry_index(const std::byte* entries, std::size_t i) {
    return load_le<std::uint32_t>(entries + i * LOOKUP_ENTRY_BYTES + CELL_BYTES);
}

// How `count` listed entries, read into a map in which of a key listed twice the
// later entry stays, compare with the map cell_coords[j] → j.
CellLookup::Listing compare_listing(const std::byte* entries, std::size_t count,
                                    std::span<const CellKey> cell_coords) {
    using enum CellLookup::Listing;
    const std::size_t cells = cell_coords.size();
    // The listing this system writes: every cell in ascending index.
    if (count == cells) {
        bool in_order = true;
        for (std::size_t i = 0; i < count; ++i)
            in_order &= entry_index(entries, i) == i && entry_cell(entries, i) == cell_coords[i];
        if (in_order) return Exact;
    }

    platform::SeededMap<CellKey, std::uint32_t> listed;
    listed.insert_or_assign_each(count, [entries](std::size_t i) {
        return decltype(listed)::value_type{entry_cell(entries, i), entry_index(entries, i)};
    });
    if (listed.size() != cells) return WrongSize;
    // A map of exactly `cells` entries is cell_coords[j] → j if and only if each
    // entry names a cell index whose coordinates are its key, and no index twice
    // (a list that does not ascend can never pass, which validate reports first).
    // Entries are checked in batches whose cell_coords reads are started
    // together, since their indices are scattered over the whole list.
    constexpr std::size_t BATCH = 64;
    std::vector<bool> named(cells, false);
    bool mismatch = false;
    decltype(listed)::value_type batch[BATCH];
    std::size_t batched = 0;
    auto check_batch = [&] {
        for (std::size_t i = 0; i < batched; ++i) {
            const std::uint32_t j = batch[i].second;
            if (j >= cells || named[j] || cell_coords[j] != batch[i].first) {
                mismatch = true;
                return;
            }
            named[j] = true;
        }
        batched = 0;
    };
    listed.for_each([&](const decltype(listed)::value_type& entry) {
        if (mismatch) return;
        if (entry.second < cells) __builtin_prefetch(&cell_coords[entry.second]);
        batch[batched++] = entry;
        if (batched == BATCH) check_batch();
    });
    check_batch();
    return mismatch ? WrongIndex : Exact;
}

}  // namespace

Expected<VoxelGrid> deserialize_voxel_grid(Reader& reader) {
    VoxelGrid grid;
    KESRA_DECODE(grid.cell_size, reader.f32());
    KESRA_DECODE(grid.inv_cell_size, reader.f32());
    KESRA_DECODE(grid.points, read_point_list(reader));
    KESRA_DECODE(grid.original_indices, read_u32_list(reader));
    KESRA_DECODE(grid.cell_coords, read_cell_list(reader));
    KESRA_DECODE(grid.cell_starts, read_u32_list(reader));

    std::size_t entries = 0;
    KESRA_DECODE(entries, reader.count());
    // Fewer bytes than the entries need: the list runs out of input.
    if (entries > reader.remaining() / LOOKUP_ENTRY_BYTES) return end_of_input();
    const std::byte* listed = reader.take(entries * LOOKUP_ENTRY_BYTES);
    const CellLookup::Listing listing = compare_listing(listed, entries, grid.cell_coords);

    KESRA_DECODE(grid.neighbour_offsets, read_cell_list(reader));
    grid.measure_cells();
    grid.cell_lookup.set_listing(listing);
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

// saturating_cell(floor(coordinate × inv_cell_size)), the axis of
// cell_coordinates, without a call to floor: below 2^23 in magnitude a product
// converts to i32 exactly and truncation is corrected downwards; at or above
// it (and for NaN and infinities) the product is already whole.
inline std::int32_t cell_of(float coordinate, float inv_cell_size) {
    const float scaled = coordinate * inv_cell_size;
    if (std::fabs(scaled) < 8388608.0f) {
        const std::int32_t truncated = static_cast<std::int32_t>(scaled);
        return truncated - static_cast<std::int32_t>(static_cast<float>(truncated) > scaled);
    }
    return saturating_cell(scaled);
}

bool point_in_cell(const Point& point, const CellKey& cell, float inv_cell_size) {
    return cell_of(point.x, inv_cell_size) == cell.x && cell_of(point.y, inv_cell_size) == cell.y &&
           cell_of(point.z, inv_cell_size) == cell.z;
}

#if defined(__SSE2__) && defined(__x86_64__)
// Three lanes from 12 bytes (the fourth lane 0), without reading past them.
inline __m128i load_three(const void* at) {
    const auto* bytes = static_cast<const unsigned char*>(at);
    std::int64_t low;
    std::int32_t high;
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 8, 4);
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128(low), _mm_cvtsi32_si128(high));
}
#endif

inline bool has_nan(const Point& p) { return (p.x != p.x) | (p.y != p.y) | (p.z != p.z); }

// Whether points[first, end) all lie in `cell`: point_in_cell for each, with
// the three axes of a point taken at once where the host has SSE2. A point
// with a NaN coordinate sets `nan` (it may still count as inside, as NaN falls
// in cell 0 of its axis).
bool points_in_cell(const Point* points, std::size_t first, std::size_t end, const CellKey& cell,
                    float inv_cell_size, bool& nan) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i key = load_three(&cell);
    const __m128 inv = _mm_set1_ps(inv_cell_size);
    const __m128 limit = _mm_set1_ps(8388608.0f);
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    bool inside = true;
    for (std::size_t p = first; p < end; ++p) {
        const __m128 scaled = _mm_mul_ps(_mm_castsi128_ps(load_three(&points[p])), inv);
        // Every lane below 2^23 in magnitude (false for NaN): exact truncation,
        // corrected downwards where it rose above the product. Only this
        // slower path can meet a NaN.
        if (_mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(scaled, sign), limit)) != 0xF) {
            nan |= has_nan(points[p]);
            inside &= point_in_cell(points[p], cell, inv_cell_size);
            continue;
        }
        const __m128i truncated = _mm_cvttps_epi32(scaled);
        const __m128i above = _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(truncated), scaled));
        const __m128i floored = _mm_add_epi32(truncated, above);
        inside &= _mm_movemask_epi8(_mm_cmpeq_epi32(floored, key)) == 0xFFFF;
    }
    return inside;
#else
    bool inside = true;
    for (std::size_t p = first; p < end; ++p) {
        nan |= has_nan(points[p]);
        inside &= point_in_cell(points[p], cell, inv_cell_size);
    }
    return inside;
#endif
}

Expected<void> check_cells(const VoxelGrid& grid) {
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

    // The cells' point ranges follow one another from 0 to n, so one sweep over
    // the points visits each cell's points in turn.
    const float inv = grid.inv_cell_size;
    bool inside = true;
    bool nan = false;
    for (std::size_t j = 0; j < cells; ++j)
        inside &= points_in_cell(grid.points.data(), starts[j], starts[j + 1], grid.cell_coords[j], inv, nan);
    if (nan) return nan_point_fault();
    if (!inside) return invalid_record("a point lies outside the cell that holds it");

    switch (grid.cell_lookup.listing()) {
        case CellLookup::Listing::Exact: break;
        case CellLookup::Listing::WrongSize: return invalid_record("cell_lookup does not hold one entry per cell");
        case CellLookup::Listing::WrongIndex: return invalid_record("cell_lookup does not map every cell to its index");
    }
    return {};
}

// Whether `offsets` is the list _neighbour_offsets builds for r, which is not
// built unless the count is (2r + 1)³, so that a huge r costs nothing.
bool offsets_for(std::span<const CellKey> offsets, std::uint64_t r) {
    const std::uint64_t side = 2 * r + 1;
    const std::uint64_t count = offsets.size();
    if (count % side != 0 || count / side % side != 0 || count / side / side != side) return false;
    const std::vector<CellKey> expected = _neighbour_offsets(static_cast<std::int32_t>(r));
    return std::equal(offsets.begin(), offsets.end(), expected.begin(), expected.end());
}

}  // namespace

Expected<void> check_grid_settings(const VoxelGrid& grid, const IndexSettings& settings) {
    // As VoxelGrid::build computes them: an f32 division by r, then the
    // reciprocal of the rounded cell size.
    const std::uint32_t r = std::max<std::uint32_t>(settings.cells_per_radius, 1);
    const float cell_size = settings.max_dist / static_cast<float>(r);
    if (std::bit_cast<std::uint32_t>(grid.cell_size) != std::bit_cast<std::uint32_t>(cell_size))
        return invalid_record("cell_size is not max_dist / max(cells_per_radius, 1)");
    if (std::bit_cast<std::uint32_t>(grid.inv_cell_size) != std::bit_cast<std::uint32_t>(1.0f / cell_size))
        return invalid_record("inv_cell_size is not 1 / cell_size");
    if (!offsets_for(grid.neighbour_offsets, r))
        return invalid_record("neighbour_offsets is not the list for max(cells_per_radius, 1)");
    return {};
}

Expected<void> validate(const VoxelGrid& grid, const IndexSettings& settings) {
    KESRA_TRY(check_grid_settings(grid, settings));
    return validate(grid);
}

Expected<void> validate(const VoxelGrid& grid) {
    KESRA_TRY(check_permutation(grid.original_indices, grid.points.size()));
    if (grid.points.size() > VoxelGrid::MAX_POINTS)
        return invalid_record("more points than a u32 position can address");
    KESRA_TRY(check_cells(grid));

    auto r = radius_of_offset_count(grid.neighbour_offsets.size());
    if (!r || grid.neighbour_offsets != _neighbour_offsets(*r))
        return invalid_record("neighbour_offsets is not a complete offset list");
    return {};
}

}  // namespace kesra::index::record
