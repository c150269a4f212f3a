// CellLookup: a grid's map from cell coordinates to cell index, made for a cell
// list that is strictly ascending (x, then y, then z), where it maps entry j of
// the list to j.
//
// In such a list the cells of one column (equal x and y) form one run, so the
// map is kept per column: a seeded hashed map from (x, y) to a description of
// the column's run. A lookup is one hashed probe for the column and, for the
// usual column whose cells lie within 64 z values, a bit test; taller columns
// search their z values in a list of their own. A cell walk visits the cells
// of a column one after another, so they share one probe, and an empty column
// settles all its cells at once; the map holds one entry per column, not per
// cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/cell_key.hpp"
#include "platform/bits.hpp"
#include "platform/seeded_map.hpp"
#include "platform/zeroed_array.hpp"

namespace kesra::index {

struct ColumnKey {
    std::int32_t x, y;
    friend bool operator==(const ColumnKey&, const ColumnKey&) = default;
};

// The cells of one column: cells [first(), first() + n) of the cell list, in
// one of two forms.
//  - Masked: the column's z values all lie within 64 of its lowest, z_low(),
//    and bit i of mask() says whether a cell lies at z_low() + i (bit 0 is
//    always set), so a lookup needs nothing else.
//  - Listed: count() is n, and the z values are read from the map's z list,
//    from entry z_offset() on. Only such columns have z values in that list.
// A column without cells is the listed form with count() 0 (all fields zero).
class ColumnRun {
public:
    ColumnRun() = default;
    // `mask` has its bit 0 set.
    static ColumnRun masked(std::uint64_t mask, std::uint32_t first, std::int32_t z_low) {
        return ColumnRun(mask, first, static_cast<std::uint32_t>(z_low));
    }
    static ColumnRun listed(std::uint32_t first, std::uint32_t count, std::uint32_t z_offset) {
        return ColumnRun(std::uint64_t{z_offset} << 1, first, count);
    }

    bool is_masked() const { return (mask_ & 1) != 0; }
    // The z mask of a masked run; meaningless for a listed one.
    std::uint64_t mask() const { return mask_; }
    // Where a listed run's z values begin in the map's z list; meaningless for a masked one.
    std::uint32_t z_offset() const { return static_cast<std::uint32_t>(mask_ >> 1); }
    std::uint32_t first() const { return first_; }
    // The lowest z of a masked run; meaningless for a listed one.
    std::int32_t z_low() const { return static_cast<std::int32_t>(z_low_or_count_); }
    // The number of cells of a listed run; meaningless for a masked one.
    std::uint32_t count() const { return z_low_or_count_; }

    bool empty() const { return !is_masked() && z_low_or_count_ == 0; }
    friend bool operator==(const ColumnRun&, const ColumnRun&) = default;

private:
    ColumnRun(std::uint64_t mask, std::uint32_t first, std::uint32_t z_low_or_count)
        : mask_(mask), first_(first), z_low_or_count_(z_low_or_count) {}

    std::uint64_t mask_ = 0;  // the z mask when masked (bit 0 set), else z_offset << 1
    std::uint32_t first_ = 0;
    std::uint32_t z_low_or_count_ = 0;  // z_low as u32 bits when masked, else the count
};
static_assert(sizeof(ColumnRun) == 16);

class CellLookup {
public:
    static constexpr std::uint32_t ABSENT = UINT32_MAX;

    // How the listing of a record compared with the cell list it came with: a
    // record lists the map's entries, and only a listing that forms exactly the
    // map cell_coords[j] → j describes a valid grid. A map made by `of` is Exact.
    enum class Listing : std::uint8_t { Exact, WrongSize, WrongIndex };

    CellLookup() = default;

    // The map cell_coords[j] → j of a strictly ascending list. Any other list
    // gives a map that answers only indices below the list's length.
    static CellLookup of(std::span<const CellKey> cell_coords);
    // The same, for a non-empty list whose shape_of is `shape`.
    static CellLookup of(std::span<const CellKey> cell_coords, const CellListShape& shape);

    // Columns whose x–y extent spans at most this many places per column are
    // kept in a direct table over that extent instead of the hashed map: one
    // load per lookup, for at most this many times the 16 bytes of a run per
    // column (the hashed map holds about 32 bytes per column).
    static constexpr std::uint64_t DENSE_PLACES_PER_COLUMN = 8;

    std::size_t size() const { return cell_count_; }
    bool empty() const { return cell_count_ == 0; }
    std::size_t columns() const { return column_count_; }
    // Whether the columns are kept in the direct table.
    bool is_dense() const { return !dense_.runs.empty(); }

    ColumnRun column(std::int32_t x, std::int32_t y) const {
        if (!dense_.runs.empty()) {
            const std::size_t place = dense_.place(x, y);
            return place == DenseColumns::OUTSIDE ? ColumnRun{} : dense_.runs[place];
        }
        const std::size_t slot = columns_.slot_of(ColumnKey{x, y});
        return slot == columns_.capacity() ? ColumnRun{} : columns_.value_at(slot);
    }

    // The runs of the nine columns x − 1 … x + 1 by y − 1 … y + 1 (wrapping
    // around at the ends of the i32 range) into runs[3 (dx + 1) + dy + 1]: what
    // `column` gives for each. A block inside the direct table is read as three
    // rows of three places.
    void column_block(std::int32_t x, std::int32_t y, ColumnRun runs[9]) const {
        if (!dense_.runs.empty()) {
            const std::uint32_t dx = static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(dense_.x0) - 1;
            const std::uint32_t dy = static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(dense_.y0) - 1;
            if (dense_.span_x >= 3 && dense_.span_y >= 3 && dx <= dense_.span_x - 3 && dy <= dense_.span_y - 3) {
                const ColumnRun* row = dense_.runs.data() + static_cast<std::size_t>(dx) * dense_.span_y + dy;
                for (int i = 0; i < 3; ++i, row += dense_.span_y)
                    for (int j = 0; j < 3; ++j) runs[3 * i + j] = row[j];
                return;
            }
        }
        for (std::uint32_t i = 0; i < 3; ++i)
            for (std::uint32_t j = 0; j < 3; ++j)
                runs[3 * i + j] = column(static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + i - 1),
                                         static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + j - 1));
    }

    // The cell index of z within `run` (a run this map gave), or ABSENT.
    std::uint32_t find_in(const ColumnRun& run, std::int32_t z) const {
        if (run.is_masked()) {
            const std::uint64_t above = static_cast<std::uint64_t>(static_cast<std::int64_t>(z) - run.z_low());
            if (above >= 64) return ABSENT;
            const std::uint64_t bit = std::uint64_t{1} << above;
            if ((run.mask() & bit) == 0) return ABSENT;
            return run.first() + platform::bits_set(run.mask() & (bit - 1));
        }
        const std::int32_t* zs = z_.data() + run.z_offset();
        const std::uint32_t count = run.count();
        if (count == 0) return ABSENT;
        // A column without gaps holds z at its distance from the lowest cell.
        const std::int64_t guess = static_cast<std::int64_t>(z) - zs[0];
        if (guess >= 0 && guess < count && zs[guess] == z) return run.first() + static_cast<std::uint32_t>(guess);
        std::uint32_t lo = 0, hi = count;  // the first i with zs[i] >= z lies in [lo, hi]
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (zs[mid] < z) lo = mid + 1;
            else hi = mid;
        }
        return lo < count && zs[lo] == z ? run.first() + lo : ABSENT;
    }

    std::uint32_t find(const CellKey& cell) const { return find_in(column(cell.x, cell.y), cell.z); }

    // The cells z − 1, z and z + 1 of `run` (a run this map gave), for z − 1
    // and z + 1 inside the i32 range: bit d of the result is set when z − 1 + d
    // is in the run, and then index[d] is its cell index, what find_in gives.
    std::uint32_t find_three_in(const ColumnRun& run, std::int32_t z, std::uint32_t index[3]) const {
        if (!run.is_masked()) {
            if (run.count() == 0) return 0;
            std::uint32_t found = 0;
            for (std::int32_t d = 0; d < 3; ++d) {
                index[d] = find_in(run, z - 1 + d);
                found |= static_cast<std::uint32_t>(index[d] != ABSENT) << d;
            }
            return found;
        }
        // The bit of z − 1 lies `low` above bit 0 of the mask.
        const std::int64_t low = static_cast<std::int64_t>(z) - 1 - run.z_low();
        const std::uint64_t mask = run.mask();
        std::uint64_t window = 0;
        std::uint32_t below = 0;
        if (low >= 0) {
            if (low < 64) {
                window = mask >> low;
                below = platform::bits_set(mask & ((std::uint64_t{1} << low) - 1));
            }
        } else if (low >= -2) {
            window = mask << -low;
        }
        const auto found = static_cast<std::uint32_t>(window & 7);
        index[0] = run.first() + below;
        index[1] = index[0] + (found & 1);
        index[2] = index[1] + (found >> 1 & 1);
        return found;
    }

    Listing listing() const { return listing_; }
    void set_listing(Listing listing) { listing_ = listing; }

    // Equal as maps: the same cells under the same indices.
    friend bool operator==(const CellLookup& a, const CellLookup& b) {
        return a.cell_count_ == b.cell_count_ && a.z_ == b.z_ && a.columns_ == b.columns_ && a.dense_ == b.dense_;
    }

private:
    // The runs of the places (x0 + dx, y0 + dy), dx < span_x, dy < span_y, at
    // dx · span_y + dy; a place without a column holds an empty run. The memory
    // comes zeroed from the system, so places never written cost nothing until read.
    struct DenseColumns {
        std::int32_t x0 = 0, y0 = 0;
        std::uint32_t span_x = 0, span_y = 0;
        platform::ZeroedArray<ColumnRun> runs;  // empty when the hashed map is used

        static constexpr std::size_t OUTSIDE = SIZE_MAX;
        // The place of column (x, y), or OUTSIDE the table's extent.
        std::size_t place(std::int32_t x, std::int32_t y) const {
            const std::uint32_t dx = static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(x0);
            const std::uint32_t dy = static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(y0);
            if (dx >= span_x || dy >= span_y) return OUTSIDE;
            return static_cast<std::size_t>(dx) * span_y + dy;
        }
        friend bool operator==(const DenseColumns&, const DenseColumns&) = default;
    };

    // Lookups mostly find their column; a fuller table is smaller to hold and to fill.
    platform::SeededMap<ColumnKey, ColumnRun, 3> columns_;
    DenseColumns dense_;
    std::size_t column_count_ = 0;
    std::size_t cell_count_ = 0;
    std::vector<std::int32_t> z_;  // the z values of the listed columns' cells, column by column
    Listing listing_ = Listing::Exact;
};

}  // namespace kesra::index
