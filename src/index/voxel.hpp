// VoxelGrid: the index kind "voxel", and the cell machinery that the hybrid grid
// reuses (cell coordinates, box distance, the cell walk).
//
// Space is cut into cubes of edge `cell_size` = max_dist / r, r = max(cells_per_radius, 1).
// The points are stored cell by cell, cells in ascending `cell_coords` order, so
// a cell is one contiguous run of `points` and `original_indices`. A query walks
// `neighbour_offsets` (all offsets in −r … r, nearest cell gap first) around its
// own cell, passes over every cell whose box distance is at least the
// collector's bound, and scans the points of every other existing cell.
//
// A built grid is read-only and may be searched by any number of threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/index.hpp"
#include "platform/seeded_map.hpp"

namespace kesra::index {

// Cell coordinates, or a cell offset: three i32, ordered lexicographically (x, y, z).
struct CellKey {
    std::int32_t x, y, z;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

// floor(coordinate × inv_cell_size) in f32, converted to i32 with saturation:
// NaN → 0, ≥ 2^31 → 2^31 − 1, ≤ −2^31 → −2^31.
inline std::int32_t saturating_cell(float scaled_floor) {
    if (scaled_floor != scaled_floor) return 0;
    if (scaled_floor >= 2147483648.0f) return INT32_MAX;
    if (scaled_floor <= -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(scaled_floor);
}

inline CellKey cell_coordinates(const Point& p, float inv_cell_size) {
    return {saturating_cell(std::floor(p.x * inv_cell_size)), saturating_cell(std::floor(p.y * inv_cell_size)),
            saturating_cell(std::floor(p.z * inv_cell_size))};
}

// Squared distance from q to the box of cell c: per axis lo = f32(c) × cell_size,
// hi = lo + cell_size, gap = lo − q if lo > q, q − hi if q > hi, else 0.
inline float box_distance(const CellKey& c, const Point& q, float cell_size) {
    auto gap = [cell_size](std::int32_t cell, float coordinate) {
        float lo = static_cast<float>(cell) * cell_size;
        float hi = lo + cell_size;
        if (lo > coordinate) return lo - coordinate;
        if (coordinate > hi) return coordinate - hi;
        return 0.0f;
    };
    float gx = gap(c.x, q.x);
    float gy = gap(c.y, q.y);
    float gz = gap(c.z, q.z);
    return (gx * gx + gy * gy) + gz * gz;
}

// Component-wise sum with 32-bit wrap-around.
inline CellKey add_wrapping(const CellKey& a, const CellKey& b) {
    auto add = [](std::int32_t u, std::int32_t v) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(u) + static_cast<std::uint32_t>(v));
    };
    return {add(a.x, b.x), add(a.y, b.y), add(a.z, b.z)};
}

// Every offset in −r … r on each axis, generated x outermost and z innermost,
// then stably sorted by cell gap Σ max(|d| − 1, 0)². (2r + 1)³ entries.
std::vector<CellKey> _neighbour_offsets(std::int32_t r);

using CellLookup = platform::SeededMap<CellKey, std::uint32_t>;

// Scans, for a collector whose bound never changes and that is never done (a
// CountCollector), the runs of points that a cell walk hands over one after
// another, joining a run that starts where the pending one ends: the offers are
// the same, in the same order, as scanning each run on its own, in fewer and
// longer scans.
template <Collector C>
struct AdjacentRuns {
    const Point* points;
    const Point& q;
    C& collector;
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    void add(std::uint32_t run_first, std::uint32_t run_second) {
        if (run_first != second) {
            flush();
            first = run_first;
        }
        second = run_second;
    }
    // Scans the pending run; what follows starts a new one.
    void flush() {
        scan_positions(points, first, second, q, collector);
        first = second;
    }
};

class VoxelGrid {
public:
    using Scratch = EmptyScratch;

    float cell_size = 0.0f;
    float inv_cell_size = 0.0f;
    std::vector<Point> points;                    // cell order; index = point position
    std::vector<std::uint32_t> original_indices;  // position → caller's row
    std::vector<CellKey> cell_coords;             // non-empty cells, strictly ascending
    std::vector<std::uint32_t> cell_starts;       // cells + 1 entries; cell j = [starts[j], starts[j+1])
    CellLookup cell_lookup;                       // cell_coords[j] → j
    std::vector<CellKey> neighbour_offsets;       // walk order

    // `VoxelGrid::new`: builds the grid over `table` (N may be 0) on the current
    // worker pool. `max_dist` is positive and finite; `cells_per_radius` 0 acts as 1.
    static VoxelGrid build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius);

    std::size_t num_cells() const { return cell_coords.size(); }

    // Positions [first, second) of cell j, after checking j and the range against
    // the lists (a breach is an internal failure; only a foreign record can hold one).
    std::pair<std::uint32_t, std::uint32_t> cell_range(std::uint32_t j) const {
        ensure(static_cast<std::size_t>(j) + 1 < cell_starts.size(), "cell index outside cell_starts");
        std::uint32_t first = cell_starts[j];
        std::uint32_t second = cell_starts[j + 1];
        ensure(first <= second && second <= points.size(), "cell range outside points");
        return {first, second};
    }

    // The cell walk: for each offset in stored order, skip the cell when its box
    // distance is at least the collector's bound, skip it when it is absent, and
    // otherwise run `step(cell index)`, then end the walk if the collector is done.
    //
    // A cell right above the last found one on the z axis (same x and y, z one
    // higher without wrapping) is the next entry of `cell_coords` if it exists at
    // all, since `cell_coords` is strictly ascending and `cell_lookup` maps entry j
    // to j; such a cell is found there without a lookup, with the same answer.
    template <Collector C, class CellStep>
    void cell_walk(const Point& q, C& collector, CellStep&& step) const {
        CellKey home = cell_coordinates(q, inv_cell_size);
        const std::size_t cells = cell_coords.size();
        CellKey last_cell{};
        std::size_t last_index = SIZE_MAX;  // none found yet
        for (const CellKey& offset : neighbour_offsets) {
            CellKey cell = add_wrapping(home, offset);
            if (box_distance(cell, q, cell_size) >= collector.bound()) continue;
            std::uint32_t j;
            if (last_index != SIZE_MAX && cell.x == last_cell.x && cell.y == last_cell.y &&
                last_cell.z != INT32_MAX && cell.z == last_cell.z + 1) {
                if (last_index + 1 >= cells || cell_coords[last_index + 1] != cell) continue;
                j = static_cast<std::uint32_t>(last_index + 1);
            } else {
                const std::size_t slot = cell_lookup.slot_of(cell);
                if (slot == cell_lookup.capacity()) continue;
                j = cell_lookup.value_at(slot);
            }
            step(j);
            last_cell = cell;
            last_index = j;
            if (collector.done()) return;
        }
    }

    // Memory hints for a later search of q; they change nothing. Stage
    // `PrefetchSlots` starts loading the lookup slots of q's neighbour cells;
    // stage `PrefetchCells`, meant for a query whose slots were hinted a few
    // queries earlier, looks the cells up and starts loading their ranges, the
    // coordinates of the cells after them (the walk compares them) and their
    // first points.
    enum class Prefetch { Slots, Cells };
    // Cells whose box distance is at least `reach` (the squared radius, which no
    // collector's bound exceeds) are never scanned and get no hints.
    void prefetch(const Point& q, Prefetch stage, float reach) const {
        if (cell_lookup.empty()) return;
        const CellKey home = cell_coordinates(q, inv_cell_size);
        for (const CellKey& offset : neighbour_offsets) {
            const CellKey cell = add_wrapping(home, offset);
            if (box_distance(cell, q, cell_size) >= reach) continue;
            if (stage == Prefetch::Slots) {
                cell_lookup.prefetch(cell);
                continue;
            }
            const std::size_t slot = cell_lookup.slot_of(cell);
            if (slot == cell_lookup.capacity()) continue;
            const std::uint32_t j = cell_lookup.value_at(slot);
            if (static_cast<std::size_t>(j) + 1 >= cell_starts.size()) continue;
            __builtin_prefetch(&cell_starts[j]);
            if (static_cast<std::size_t>(j) + 1 < cell_coords.size()) __builtin_prefetch(&cell_coords[j + 1]);
            const std::uint32_t first = cell_starts[j];
            if (first < points.size()) {
                __builtin_prefetch(&points[first]);
                __builtin_prefetch(reinterpret_cast<const char*>(&points[first]) + 64);
            }
        }
    }

    // Offers every point of cell j, ascending, that is not at least the bound.
    // A k-nearest search will read the rows of some of them when it writes its
    // result, so they start loading here.
    template <Collector C>
    void scan_cell(std::uint32_t j, const Point& q, C& collector) const {
        auto [first, second] = cell_range(j);
        if constexpr (std::is_same_v<C, KnnCollector>) {
            if (first < second) __builtin_prefetch(original_indices.data() + first);
        }
        scan_positions(points.data(), first, second, q, collector);
    }

    template <Collector C>
    void search(const Point& q, C& collector, Scratch&) const {
        if constexpr (std::is_same_v<C, CountCollector>) {
            AdjacentRuns<C> runs{points.data(), q, collector};
            cell_walk(q, collector, [&](std::uint32_t j) {
                auto [first, second] = cell_range(j);
                runs.add(first, second);
            });
            runs.flush();
        } else {
            cell_walk(q, collector, [&](std::uint32_t j) { scan_cell(j, q, collector); });
        }
    }
};

static_assert(NeighbourIndex<VoxelGrid>);

}  // namespace kesra::index
