// first_non_finite_row against a plain row-by-row definition, over every
// layout a point table can have: packed rows, wider rows, negative strides,
// column strides, unaligned data, and NaNs and infinities on both sides of the
// scan's blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "index/non_finite_rows.hpp"

namespace kesra {
namespace {

using index::NonFiniteRow;
using index::PointTable;

// The first row with a coordinate that is not finite, read through the
// table's own row accessor.
std::optional<NonFiniteRow> plain_first_non_finite_row(const PointTable& table) {
    for (std::size_t r = 0; r < table.rows; ++r) {
        const index::Point p = table.row(r);
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return NonFiniteRow{r, std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)};
    }
    return std::nullopt;
}

// Values 0, 1, 2, … in a buffer of `rows` × `width` floats starting `shift`
// bytes into a byte buffer, so that views of it can be unaligned.
struct Buffer {
    std::vector<std::byte> bytes;
    std::size_t rows, width, shift;

    Buffer(std::size_t rows_, std::size_t width_, std::size_t shift_ = 0)
        : bytes(rows_ * width_ * sizeof(float) + shift_ + 8), rows(rows_), width(width_), shift(shift_) {
        for (std::size_t i = 0; i < rows * width; ++i) set(i / width, i % width, static_cast<float>(i));
    }
    std::byte* at(std::size_t row, std::size_t col) { return bytes.data() + shift + (row * width + col) * sizeof(float); }
    void set(std::size_t row, std::size_t col, float value) { std::memcpy(at(row, col), &value, sizeof value); }
    void set_bits(std::size_t row, std::size_t col, std::uint32_t bits) { std::memcpy(at(row, col), &bits, 4); }

    PointTable packed() { return {at(0, 0), rows, static_cast<std::ptrdiff_t>(width * 4), 4}; }
    // Columns `first`, `first + 1`, `first + 2` of every row, from the last row back.
    PointTable reversed(std::size_t first) {
        return {at(rows - 1, first), rows, -static_cast<std::ptrdiff_t>(width * 4), 4};
    }
    // The buffer read as 3 rows' worth of columns: row r is entries r, r + rows, r + 2·rows.
    PointTable column_major() { return {at(0, 0), rows * width / 3, 4, static_cast<std::ptrdiff_t>(rows * width / 3 * 4)}; }
};

TEST(FirstNonFiniteRow, AgreesWithTheRowByRowDefinitionOnEveryLayout) {
    // NaNs of every kind, and both infinities.
    const std::uint32_t patterns[] = {0x7FC00000u, 0xFFC00000u, 0x7F800000u, 0x7F800001u,
                                      0xFFFFFFFFu, 0xFF800000u, 0x7FBFFFFFu};
    // Rows to poison, around the block boundaries and at the ends.
    const std::size_t rows_hit[] = {0, 1, 510, 511, 512, 513, 1023, 1024, 1499};
    const std::size_t rows = 1500;
    for (std::size_t width : {3u, 4u, 7u}) {
        for (std::size_t shift : {0u, 1u, 2u}) {
            for (std::size_t i = 0; i < std::size(rows_hit); ++i) {
                Buffer buffer(rows, width, shift);
                const std::size_t col = (i * 5) % width;
                buffer.set_bits(rows_hit[i], col, patterns[i % std::size(patterns)]);
                // A NaN beside an infinity in one row is reported as a NaN row.
                if (i % 3 == 0) buffer.set_bits(rows_hit[i], (col + 1) % width, patterns[i % 2 == 0 ? 2 : 0]);
                // A second, later one that must not be reported instead.
                buffer.set_bits(rows - 1, width - 1, patterns[0]);
                for (PointTable table : {buffer.packed(), buffer.reversed(0), buffer.reversed(width - 3),
                                         buffer.column_major()}) {
                    ASSERT_EQ(index::first_non_finite_row(table), plain_first_non_finite_row(table))
                        << "width " << width << " shift " << shift << " row " << rows_hit[i];
                }
            }
        }
    }
}

TEST(FirstNonFiniteRow, ExtremeFiniteValuesAndEmptyTablesHaveNone) {
    Buffer buffer(600, 3);
    const float specials[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), -0.0f,
                              std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min()};
    for (std::size_t i = 0; i < std::size(specials); ++i) buffer.set(100 * i, i % 3, specials[i]);
    EXPECT_EQ(index::first_non_finite_row(buffer.packed()), std::nullopt);
    EXPECT_EQ(index::first_non_finite_row(buffer.reversed(0)), std::nullopt);
    EXPECT_EQ(index::first_non_finite_row(PointTable{}), std::nullopt);
    buffer.set(0, 0, -INFINITY);
    EXPECT_EQ(index::first_non_finite_row(PointTable{buffer.at(0, 0), 0, 12, 4}), std::nullopt);
    EXPECT_EQ(index::first_non_finite_row(buffer.packed()), (NonFiniteRow{0, false}));
}

// The row search of a flagged block finds nothing when the caller's memory
// changed after the block was flagged; it must then say so rather than name a
// finite row, and otherwise name the block's first non-finite row.
TEST(FirstNonFiniteRow, BlockSearchNamesOnlyARowThatIsNotFinite) {
    Buffer buffer(1000, 4);
    for (PointTable table : {buffer.packed(), buffer.reversed(1)}) {
        EXPECT_EQ(index::detail::first_in_block(table, 0, 512), std::nullopt);
        EXPECT_EQ(index::detail::first_in_block(table, 512, 1000), std::nullopt);
        EXPECT_EQ(index::detail::first_in_block(table, 7, 7), std::nullopt);
    }
    buffer.set(613, 2, INFINITY);
    EXPECT_EQ(index::detail::first_in_block(buffer.packed(), 512, 1000), (NonFiniteRow{613, false}));
    EXPECT_EQ(index::detail::first_in_block(buffer.packed(), 614, 1000), std::nullopt);
}

}  // namespace
}  // namespace kesra
