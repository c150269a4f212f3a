// first_nan_row against a plain row-by-row definition, over every layout a
// point table can have: packed rows, wider rows, negative strides, column
// strides, unaligned data, and NaNs on both sides of the scan's blocks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "index/nan_rows.hpp"

namespace kesra {
namespace {

using index::PointTable;

// The first row with a NaN, read through the table's own row accessor.
std::optional<std::size_t> plain_first_nan_row(const PointTable& table) {
    for (std::size_t r = 0; r < table.rows; ++r) {
        const index::Point p = table.row(r);
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) return r;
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

TEST(FirstNanRow, AgreesWithTheRowByRowDefinitionOnEveryLayout) {
    const std::uint32_t nan_patterns[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu, 0x7FBFFFFFu};
    // Rows to poison, around the block boundaries and at the ends.
    const std::size_t rows_hit[] = {0, 1, 510, 511, 512, 513, 1023, 1024, 1499};
    const std::size_t rows = 1500;
    for (std::size_t width : {3u, 4u, 7u}) {
        for (std::size_t shift : {0u, 1u, 2u}) {
            for (std::size_t i = 0; i < std::size(rows_hit); ++i) {
                Buffer buffer(rows, width, shift);
                const std::size_t col = (i * 5) % width;
                buffer.set_bits(rows_hit[i], col, nan_patterns[i % std::size(nan_patterns)]);
                // A second, later NaN that must not be reported instead.
                buffer.set_bits(rows - 1, width - 1, nan_patterns[0]);
                for (PointTable table : {buffer.packed(), buffer.reversed(0), buffer.reversed(width - 3),
                                         buffer.column_major()}) {
                    ASSERT_EQ(index::first_nan_row(table), plain_first_nan_row(table))
                        << "width " << width << " shift " << shift << " row " << rows_hit[i];
                }
            }
        }
    }
}

TEST(FirstNanRow, InfinitiesAndEmptyTablesHaveNone) {
    Buffer buffer(600, 3);
    const float specials[] = {INFINITY, -INFINITY, std::numeric_limits<float>::max(), -0.0f,
                              std::numeric_limits<float>::denorm_min()};
    for (std::size_t i = 0; i < std::size(specials); ++i) buffer.set(100 * i, i % 3, specials[i]);
    EXPECT_EQ(index::first_nan_row(buffer.packed()), std::nullopt);
    EXPECT_EQ(index::first_nan_row(buffer.reversed(0)), std::nullopt);
    EXPECT_EQ(index::first_nan_row(PointTable{}), std::nullopt);
    buffer.set_bits(0, 0, 0x7FC00000u);
    EXPECT_EQ(index::first_nan_row(PointTable{buffer.at(0, 0), 0, 12, 4}), std::nullopt);
    EXPECT_EQ(index::first_nan_row(buffer.packed()), 0u);
}

}  // namespace
}  // namespace kesra
