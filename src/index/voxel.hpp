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

#include <cstdint>
#include <utility>
#include <vector>

#include "index/cell_key.hpp"
#include "index/cell_lookup.hpp"
#include "index/index.hpp"

namespace kesra::index {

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

// Looks cells up one after another, reusing the column found for the cell
// before when the next one lies in the same column.
struct ColumnFinder {
    const CellLookup& lookup;
    ColumnKey column{};
    ColumnRun run{};
    bool looked_up = false;

    [[gnu::always_inline]] std::uint32_t find(const CellKey& cell) {
        if (!looked_up || cell.x != column.x || cell.y != column.y) {
            column = {cell.x, cell.y};
            run = lookup.column(cell.x, cell.y);
            looked_up = true;
        }
        return lookup.find_in(run, cell.z);
    }
};

class VoxelGrid {
public:
    using Scratch = EmptyScratch;

    // A cell walk looks up the cells of this many offsets (all of them for r ≤ 2) at a time.
    static constexpr std::size_t LOOKUP_AHEAD_MAX = 125;

    float cell_size = 0.0f;
    float inv_cell_size = 0.0f;
    std::vector<Point> points;                    // cell order; index = point position
    std::vector<std::uint32_t> original_indices;  // position → caller's row
    std::vector<CellKey> cell_coords;             // non-empty cells, strictly ascending
    std::vector<std::uint32_t> cell_starts;       // cells + 1 entries; cell j = [starts[j], starts[j+1])
    CellLookup cell_lookup;                       // cell_coords[j] → j, made from cell_coords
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
    // A cell is looked up through its column (see CellLookup); consecutive cells
    // of one column share the column's probe.
    //
    // A collector's bound never rises above the one it has when the walk starts,
    // so a cell at or beyond that bound is never visited. The offsets are taken
    // in groups of at most LOOKUP_AHEAD_MAX: every other cell of a group is
    // looked up first and the loading of its range and first points started,
    // so that the scans find them in cache instead of waiting for them one cell
    // at a time; the walk then runs over the group's cells found, with the same
    // tests in the same order.
    template <Collector C, class CellStep>
    void cell_walk(const Point& q, C& collector, CellStep&& step) const {
        const CellKey home = cell_coordinates(q, inv_cell_size);
        const float start_bound = collector.bound();
        ColumnFinder finder{cell_lookup};
        struct Found {
            float box;
            std::uint32_t cell;
        };
        Found found[LOOKUP_AHEAD_MAX];
        const std::size_t offsets = neighbour_offsets.size();
        for (std::size_t group = 0; group < offsets; group += LOOKUP_AHEAD_MAX) {
            const std::size_t group_end = std::min(offsets, group + LOOKUP_AHEAD_MAX);
            std::size_t count = 0;
            for (std::size_t o = group; o < group_end; ++o) {
                const CellKey cell = add_wrapping(home, neighbour_offsets[o]);
                const float box = box_distance(cell, q, cell_size);
                if (box >= start_bound) continue;
                const std::uint32_t j = finder.find(cell);
                if (j == CellLookup::ABSENT) continue;
                // An index beyond the lists gets no hint; it fails in the scan, in walk order.
                if (static_cast<std::size_t>(j) + 1 < cell_starts.size()) __builtin_prefetch(&cell_starts[j]);
                found[count++] = {box, j};
            }
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t j = found[i].cell;
                if (static_cast<std::size_t>(j) + 1 >= cell_starts.size()) continue;
                const std::uint32_t first = cell_starts[j];
                if (first < points.size()) __builtin_prefetch(&points[first]);
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (found[i].box >= collector.bound()) continue;
                step(found[i].cell);
                if (collector.done()) return;
            }
        }
    }

    // Offers every point of cell j, ascending, that is not at least the bound.
    template <Collector C>
    void scan_cell(std::uint32_t j, const Point& q, C& collector) const {
        auto [first, second] = cell_range(j);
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
