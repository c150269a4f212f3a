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
// `VoxelGrid::build` makes a complete grid from a point table: it copies the
// points, sorts them into cell order and fills every list and the lookup.
//
// A built grid is read-only and may be searched by any number of threads at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "index/cell_extent.hpp"
#include "index/cell_key.hpp"
#include "index/cell_lookup.hpp"
#include "index/cell_starts_table.hpp"
#include "index/index.hpp"

namespace kesra::index {

// Squared distance from q to the exact box of cell c in a grid of this cell
// size (whose inv_cell_size is 1.0 / cell_size, as every grid's is): never more
// than the squared distance of any point that the cell can hold.
inline float box_distance(const CellKey& c, const Point& q, float cell_size) {
    return exact_box_distance(c, q, cell_size, 1.0f / cell_size);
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

// Scans, for a collector with a constant bound, the runs of points that a cell
// walk hands over one after another, joining a run that starts where the
// pending one ends: the offers are the same, in the same order, as scanning
// each run on its own, in fewer and longer scans.
template <ConstantBoundCollector C>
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

class VoxelGrid;

// The box distances of the cells one cell walk visits. On one axis the cells
// within `reach` offsets of the query's own cell have 2·reach + 1 gaps, taken
// once per query from the exact cell starts, so a cell's box distance is two
// sums of squared gaps, with the same products and sums as measuring the box
// on its own. Also the squared gap from the query to the nearest cell beyond
// the reach on any axis: every cell outside the offsets' cube is at least that
// far, so when it is not below a bound no such cell can hold a point below it.
struct WalkBoxes {
    // Reaches up to this many cells use per-axis tables; larger ones (offset
    // lists of 2 million entries and more) measure each box on its own.
    static constexpr std::int32_t TABLE_REACH_MAX = 63;
    static constexpr std::uint32_t TABLE_SIZE = 128;

    WalkBoxes(const VoxelGrid& grid, const CellKey& home, const Point& q);

    // The box distance of `cell`, which lies at `offset` from the home cell.
    [[gnu::always_inline]] float of(const CellKey& offset, const CellKey& cell, const Point& q) const {
        const auto shift = static_cast<std::uint32_t>(reach);
        const std::uint32_t ix = static_cast<std::uint32_t>(offset.x) + shift;
        const std::uint32_t iy = static_cast<std::uint32_t>(offset.y) + shift;
        const std::uint32_t iz = static_cast<std::uint32_t>(offset.z) + shift;
        // Entries from 2·reach + 1 up to the table span hold no larger a gap than
        // their cells' own: never a reason to pass a cell over wrongly. An
        // offset beyond the span takes the long way.
        if ((ix | iy | iz) < span) return (gaps[0][ix] + gaps[1][iy]) + gaps[2][iz];
        return exact_box_distance(cell, q, cell_size, inv_cell_size);
    }

    float cell_size;
    float inv_cell_size;
    std::int32_t reach = 0;   // largest offset component
    std::uint32_t span = 0;   // table entries in use: a power of two above 2·reach, or 0
    float beyond;             // squared gap to the nearest cell beyond the reach
    float gaps[3][TABLE_SIZE + 4];  // room for whole four-lane stores

private:
    // Reach 1 with every home coordinate an f32 value: the default offsets,
    // all three axes in four lanes each.
    void measure_unit_reach(const CellStartsTable& table, const CellKey& home, const Point& q);
    void measure(const CellStartsTable& table, const CellKey& home, const Point& q);
};

class VoxelGrid {
public:
    using Scratch = EmptyScratch;

    // A cell walk looks up the cells of this many offsets (all of them for r ≤ 2) at a time.
    static constexpr std::size_t LOOKUP_AHEAD_MAX = 125;

    // A cell a walk found, and its box distance.
    struct WalkCell {
        float box;
        std::uint32_t cell;
    };

    float cell_size = 0.0f;
    float inv_cell_size = 0.0f;
    std::vector<Point> points;                    // cell order; index = point position
    std::vector<std::uint32_t> original_indices;  // position → caller's row
    std::vector<CellKey> cell_coords;             // non-empty cells, strictly ascending
    std::vector<std::uint32_t> cell_starts;       // cells + 1 entries; cell j = [starts[j], starts[j+1])
    CellLookup cell_lookup;                       // cell_coords[j] → j, made from cell_coords (`measure_cells`)
    std::vector<CellKey> neighbour_offsets;       // walk order
    // Made from the fields above (`measure_cells`); not part of the record.
    CellStartsTable cell_starts_table;
    bool unit_offsets = false;  // neighbour_offsets is _neighbour_offsets(1)

    // Positions, caller rows and `cell_starts` entries (up to the point count) are u32.
    static constexpr std::size_t MAX_POINTS = std::numeric_limits<std::uint32_t>::max();

    // Builds the grid over `table` (N may be 0) on the current worker pool.
    // `max_dist` is positive and finite; `cells_per_radius` 0 acts as 1.
    static VoxelGrid build(const PointTable& table, float max_dist, std::uint32_t cells_per_radius);

    // Makes `cell_lookup` and `cell_starts_table` from cell_coords, the cell
    // size and the offsets, with one pass over the cells for what both need,
    // and `unit_offsets`; construction and record reading call it once the
    // other fields are set.
    void measure_cells();

    // The largest offset component: the offsets run from −reach to reach on
    // every axis, the last being (reach, reach, reach).
    std::int32_t offset_reach() const {
        return neighbour_offsets.empty() ? 0 : std::max(neighbour_offsets.back().x, 0);
    }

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
    // Box distances come from the exact extent of the cells (cell_extent.hpp),
    // so no cell that holds a point below the bound is passed over. Far from
    // the origin, where the spacing of f32 coordinates nears the cell size,
    // rounding can also put such a point in a cell beyond the offsets: when the
    // gap to the cells beyond them is below the bound after the offsets, those
    // cells are walked too (`walk_beyond`), after all the offsets.
    //
    // A collector's bound never rises above the one it has when the walk starts,
    // so a cell at or beyond that bound is never visited. The offsets are taken
    // in groups of at most LOOKUP_AHEAD_MAX: every other cell of a group is
    // looked up first and the loading of its range and first points started,
    // so that the scans find them in cache instead of waiting for them one cell
    // at a time; the walk then runs over the group's cells found, with the same
    // tests in the same order. The default offsets form one group, whose cells
    // are found without a test per offset (`find_unit_reach`).
    template <Collector C, class CellStep>
    void cell_walk(const Point& q, C& collector, CellStep&& step) const {
        const CellKey home = cell_coordinates(q, inv_cell_size);
        const float start_bound = collector.bound();
        const WalkBoxes boxes(*this, home, q);
        WalkCell found[LOOKUP_AHEAD_MAX];
        // The home cell's z neighbours must not wrap around for the masks' lookups.
        if (unit_offsets && home.z != std::numeric_limits<std::int32_t>::min() &&
            home.z != std::numeric_limits<std::int32_t>::max()) {
            if (visit_found(found, find_unit_reach(home, boxes, start_bound, found), collector, step)) return;
        } else {
            ColumnFinder finder{cell_lookup};
            const std::size_t offsets = neighbour_offsets.size();
            for (std::size_t group = 0; group < offsets; group += LOOKUP_AHEAD_MAX) {
                const std::size_t group_end = std::min(offsets, group + LOOKUP_AHEAD_MAX);
                std::size_t count = 0;
                for (std::size_t o = group; o < group_end; ++o) {
                    const CellKey cell = add_wrapping(home, neighbour_offsets[o]);
                    const float box = boxes.of(neighbour_offsets[o], cell, q);
                    if (box >= start_bound) continue;
                    const std::uint32_t j = finder.find(cell);
                    if (j == CellLookup::ABSENT) continue;
                    hint_cell_range(j);
                    found[count++] = {box, j};
                }
                if (visit_found(found, count, collector, step)) return;
            }
        }
        if (!(boxes.beyond >= collector.bound())) walk_beyond(q, home, boxes.reach, start_bound, collector, step);
    }

    // The cells of the default offsets whose box distance is not at least
    // `start_bound` and which exist, in walk order, into found[0, count), with
    // the loading of their ranges started; the count is returned. The same
    // cells and boxes as the offset loop finds, from a mask of the cells below
    // the bound and one of the cells present: column (dx, dy) has bits
    // 4 (3 (dx + 1) + dy + 1) on, offset dz the bit dz + 1 of those, so that
    // ascending bits are the walk order of the default offsets. For a home
    // cell whose z ± 1 lie inside the i32 range.
    std::size_t find_unit_reach(const CellKey& home, const WalkBoxes& boxes, float start_bound, WalkCell* found) const {
        // Lane 3 of each column is a place holder: no cell is present there.
        alignas(16) float box[9][4];
        std::uint64_t below = 0;
#if defined(__SSE2__)
        const __m128 gy = _mm_loadu_ps(boxes.gaps[1]);
        const __m128 gz = _mm_loadu_ps(boxes.gaps[2]);
        const __m128 bound = _mm_set1_ps(start_bound);
        auto measure = [&](std::uint32_t column, __m128 xy) {
            const __m128 b = _mm_add_ps(xy, gz);
            _mm_store_ps(box[column], b);
            below |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpnge_ps(b, bound))) << (4 * column);
        };
        for (std::uint32_t ix = 0; ix < 3; ++ix) {
            const __m128 x = _mm_add_ps(_mm_set1_ps(boxes.gaps[0][ix]), gy);
            measure(3 * ix, _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 0, 0, 0)));
            measure(3 * ix + 1, _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
            measure(3 * ix + 2, _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 2, 2)));
        }
#else
        for (std::uint32_t column = 0; column < 9; ++column) {
            const float xy = boxes.gaps[0][column / 3] + boxes.gaps[1][column % 3];
            for (std::uint32_t iz = 0; iz < 4; ++iz) {
                box[column][iz] = xy + boxes.gaps[2][iz];
                below |= static_cast<std::uint64_t>(!(box[column][iz] >= start_bound)) << (4 * column + iz);
            }
        }
#endif
        ColumnRun runs[9];
        cell_lookup.column_block(home.x, home.y, runs);
        std::uint32_t index[9][4];
        std::uint64_t present = 0;
        for (std::uint32_t column = 0; column < 9; ++column)
            present |= static_cast<std::uint64_t>(cell_lookup.find_three_in(runs[column], home.z, index[column]))
                       << (4 * column);
        std::size_t count = 0;
        for (std::uint64_t keep = below & present; keep != 0; keep &= keep - 1) {
            const auto o = static_cast<std::uint32_t>(std::countr_zero(keep));
            const std::uint32_t j = index[o / 4][o % 4];
            hint_cell_range(j);
            found[count++] = {box[o / 4][o % 4], j};
        }
        return count;
    }

    // Starts loading the range of cell j. An index beyond the lists gets no
    // hint; it fails in the scan, in walk order.
    [[gnu::always_inline]] void hint_cell_range(std::uint32_t j) const {
        if (static_cast<std::size_t>(j) + 1 < cell_starts.size()) __builtin_prefetch(&cell_starts[j]);
    }

    // Starts loading the first points of the found cells, then runs `step` on
    // each in order, passing over those whose box distance is at least the
    // current bound; true when the collector is done.
    template <Collector C, class CellStep>
    [[gnu::always_inline]] bool visit_found(const WalkCell* found, std::size_t count, C& collector,
                                            CellStep& step) const {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t j = found[i].cell;
            if (static_cast<std::size_t>(j) + 1 >= cell_starts.size()) continue;
            const std::uint32_t first = cell_starts[j];
            if (first < points.size()) __builtin_prefetch(&points[first]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (found[i].box >= collector.bound()) continue;
            step(found[i].cell);
            if (collector.done()) return true;
        }
        return false;
    }

    // The cells that rounding may have put beyond the offsets: on each axis those
    // from cell(q − t) to cell(q + t), rounded outward, t = sqrt(start_bound)
    // rounded up (cell_extent.hpp), leaving out the cells the offsets covered;
    // ascending. Where the ranges span more cells than the grid holds, the
    // grid's cells are tested instead.
    template <Collector C, class CellStep>
    [[gnu::noinline]] void walk_beyond(const Point& q, const CellKey& home, std::int32_t reach, float start_bound,
                                       C& collector, CellStep& step) const {
        const float t = next_up(std::sqrt(start_bound));
        struct Range {
            std::int64_t first, last;
            double cells() const { return static_cast<double>(last - first) + 1.0; }
            bool holds(std::int32_t c) const { return c >= first && c <= last; }
        };
        auto range = [&](float coordinate) {
            return Range{cell_of_coordinate(next_down(coordinate - t), inv_cell_size),
                         cell_of_coordinate(next_up(coordinate + t), inv_cell_size)};
        };
        const Range rx = range(q.x), ry = range(q.y), rz = range(q.z);
        // The offsets cover the cells whose wrapped difference from home is within the reach.
        auto covered = [reach](std::int32_t c, std::int32_t h) {
            const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) - static_cast<std::uint32_t>(h));
            return d >= -reach && d <= reach;
        };
        auto gap = [&](std::int64_t c, float coordinate) {
            const float g = exact_axis_gap(c, coordinate, cell_size, inv_cell_size);
            return g * g;
        };
        if (rx.cells() * ry.cells() * rz.cells() > static_cast<double>(num_cells())) {
            for (std::size_t j = 0; j < cell_coords.size(); ++j) {
                const CellKey& c = cell_coords[j];
                if (!rx.holds(c.x) || !ry.holds(c.y) || !rz.holds(c.z)) continue;
                if (covered(c.x, home.x) && covered(c.y, home.y) && covered(c.z, home.z)) continue;
                if (exact_box_distance(c, q, cell_size, inv_cell_size) >= collector.bound()) continue;
                step(static_cast<std::uint32_t>(j));
                if (collector.done()) return;
            }
            return;
        }
        ColumnFinder finder{cell_lookup};
        for (std::int64_t x = rx.first;; x = next_cell(x)) {
            const float gx = gap(x, q.x);
            for (std::int64_t y = ry.first;; y = next_cell(y)) {
                const float gxy = gx + gap(y, q.y);
                for (std::int64_t z = rz.first;; z = next_cell(z)) {
                    const CellKey cell{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                       static_cast<std::int32_t>(z)};
                    if (!(covered(cell.x, home.x) && covered(cell.y, home.y) && covered(cell.z, home.z)) &&
                        gxy + gap(z, q.z) < collector.bound()) {
                        const std::uint32_t j = finder.find(cell);
                        if (j != CellLookup::ABSENT) {
                            step(j);
                            if (collector.done()) return;
                        }
                    }
                    if (z >= rz.last) break;
                }
                if (y >= ry.last) break;
            }
            if (x >= rx.last) break;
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
        if constexpr (ConstantBoundCollector<C>) {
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

// The search points the grid holds, and the caller's row of each point position.
inline std::size_t num_points(const VoxelGrid& grid) { return grid.points.size(); }
inline std::span<const std::uint32_t> original_indices(const VoxelGrid& grid) { return grid.original_indices; }

static_assert(NeighbourIndex<VoxelGrid>);

inline WalkBoxes::WalkBoxes(const VoxelGrid& grid, const CellKey& home, const Point& q)
    : cell_size(grid.cell_size), inv_cell_size(grid.inv_cell_size), reach(grid.offset_reach()) {
#if defined(__SSE2__)
    constexpr std::int32_t limit = static_cast<std::int32_t>(EXACT_CELL_LIMIT) - 3;
    auto small = [](std::int32_t c) { return c >= -limit && c <= limit; };
    if (reach == 1 && small(home.x) && small(home.y) && small(home.z)) {
        measure_unit_reach(grid.cell_starts_table, home, q);
        return;
    }
#endif
    measure(grid.cell_starts_table, home, q);
}

#if defined(__SSE2__)
inline void WalkBoxes::measure_unit_reach(const CellStartsTable& table, const CellKey& home, const Point& q) {
    span = 4;
    const std::int32_t homes[3] = {home.x, home.y, home.z};
    const float coordinates[3] = {q.x, q.y, q.z};
    const __m128 zero = _mm_setzero_ps();
    __m128 nearest_beyond = _mm_set1_ps(std::numeric_limits<float>::infinity());
    for (int axis = 0; axis < 3; ++axis) {
        // Lanes: the starts of cells h − 1, h, h + 1, h + 2; cell h + d spans
        // lanes d + 1 and d + 2. Lane 3 of the table measures cell h + 2 from
        // its start alone: no offset of a reach-1 grid reads it.
        const float* known = table.starts(axis, homes[axis] - 1, 4);
        const __m128 starts =
            known != nullptr ? _mm_loadu_ps(known) : detail::cell_starts4(homes[axis] - 1, cell_size, inv_cell_size);
        const __m128 ends = _mm_shuffle_ps(starts, starts, _MM_SHUFFLE(3, 3, 2, 1));
        const __m128 qa = _mm_set1_ps(coordinates[axis]);
        // The gap of axis_gap: at most one of the two terms is not 0, and a
        // NaN difference gives 0 (the maximum takes its second operand).
        const __m128 up = _mm_max_ps(_mm_sub_ps(starts, qa), zero);
        const __m128 down = _mm_max_ps(_mm_sub_ps(qa, ends), zero);
        const __m128 gap = _mm_add_ps(up, down);
        _mm_storeu_ps(gaps[axis], _mm_mul_ps(gap, gap));
        // Below the reach: from q down to the start of h − 1 (lane 0 of
        // q − starts); above it: from q up to the start of h + 2 (lane 3 of up).
        const __m128 below = _mm_max_ps(_mm_sub_ps(qa, starts), zero);
        const __m128 outside = _mm_shuffle_ps(below, up, _MM_SHUFFLE(3, 3, 0, 0));
        nearest_beyond = _mm_min_ps(nearest_beyond, _mm_mul_ps(outside, outside));
    }
    beyond = std::min(_mm_cvtss_f32(nearest_beyond), _mm_cvtss_f32(_mm_shuffle_ps(nearest_beyond, nearest_beyond, 2)));
}
#endif

inline void WalkBoxes::measure(const CellStartsTable& table, const CellKey& home, const Point& q) {
    const std::int32_t homes[3] = {home.x, home.y, home.z};
    const float coordinates[3] = {q.x, q.y, q.z};
    const float cs = cell_size;
    const float inv = inv_cell_size;
    beyond = std::numeric_limits<float>::infinity();
    // Coordinates of the cells below the reach lie under `low_end`, those above
    // it from `high_start` on.
    auto keep_beyond = [&](float qa, float low_end, float high_start) {
        const float below = qa > low_end ? qa - low_end : 0.0f;
        const float above = high_start > qa ? high_start - qa : 0.0f;
        beyond = std::min(beyond, std::min(below * below, above * above));
    };
    if (reach > TABLE_REACH_MAX) {
        // Boxes are measured one by one; only the gap beyond the reach is kept.
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t h = homes[axis];
            keep_beyond(coordinates[axis], cell_start(h - reach, cs, inv), cell_start(h + reach + 1, cs, inv));
        }
        return;
    }
    const auto width = static_cast<std::size_t>(2 * reach + 1);
    span = std::bit_ceil(static_cast<std::uint32_t>(width));
    for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t h = homes[axis];
        const float qa = coordinates[axis];
        // starts[i]: the start of cell h − reach + i; cell h + d spans starts
        // [d + reach] up to [d + reach + 1].
        float computed[2 * TABLE_REACH_MAX + 2];
        const float* starts = table.starts(axis, h - reach, width + 1);
        if (starts == nullptr) {
            computed[0] = 0.0f;  // written again below; tells the compiler count is never 0
            cell_starts_from(h - reach, width + 1, cs, inv, computed);
            starts = computed;
        }
        float* squared = gaps[axis];
        for (std::size_t i = 0; i < width; ++i) {
            const float g = axis_gap(qa, starts[i], starts[i + 1]);
            squared[i] = g * g;
        }
        // An offset past the i32 range wraps around to the other end, as the
        // walk's cells do; those cells are measured where they lie.
        if (h - reach < CELL_MIN || h + reach > CELL_MAX) {
            for (std::int32_t d = -reach; d <= reach; ++d) {
                const std::int64_t c = h + d;
                if (c >= CELL_MIN && c <= CELL_MAX) continue;
                const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(c));
                const float g = exact_axis_gap(wrapped, qa, cs, inv);
                squared[d + reach] = g * g;
            }
        }
        for (std::size_t i = width; i < span; ++i) squared[i] = 0.0f;
        keep_beyond(qa, starts[0], starts[width]);
    }
}

}  // namespace kesra::index
