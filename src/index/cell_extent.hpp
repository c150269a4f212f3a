// The cell rule, the exact extent of grid cells along one axis, and box
// distances taken from it.
//
// A coordinate x lies in cell floor(fl(x × inv_cell_size)), saturated to i32.
// For a positive inv_cell_size that rule never decreases as x grows: the f32
// product rounds monotonically, and floor and saturation keep order. So the f32
// values of one cell c form one interval, from cell_start(c) up to but
// excluding cell_start(c + 1), and two facts follow that every search relies on:
//
//  - Boxes. For x in cell c and q below cell_start(c), fl(x − q) ≥
//    fl(cell_start(c) − q), because subtraction rounds monotonically as well;
//    squares and sums keep that order. So a box distance whose per-axis gaps
//    are measured to the exact cell starts is never more than the squared
//    distance of any point the cell holds, and passing over a cell whose box
//    distance is at least the bound never drops a point below the bound.
//    A box made as f32(c) × cell_size, plus cell_size, has no such guarantee:
//    both products round, and once the spacing of f32 coordinates nears the
//    cell size a cell's own points can lie outside it.
//  - Reach. A point whose squared distance from q is below a bound b has
//    |q − x| < t on every axis, t = sqrt(b) rounded up (an f32 square never
//    rounds below the bound unless the real square is below it, and the same
//    holds for the difference). Such a point lies in the cells from
//    cell(q − t) to cell(q + t), with both ends rounded outward.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/cell_key.hpp"
#include "index/index.hpp"

namespace kesra::index {

inline constexpr std::int64_t CELL_MIN = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t CELL_MAX = std::numeric_limits<std::int32_t>::max();

// The neighbours of x in the order of the f32 values (−0.0 and +0.0 are one step
// apart); ±∞ and NaN stay as they are.
inline float next_up(float x) {
    if (!(x < std::numeric_limits<float>::infinity())) return x;
    return from_total_order_key(total_order_key(x) + 1);
}
inline float next_down(float x) {
    if (!(x > -std::numeric_limits<float>::infinity())) return x;
    return from_total_order_key(total_order_key(x) - 1);
}

// Cells up to 2^24 in magnitude are f32 values.
inline constexpr std::int64_t EXACT_CELL_LIMIT = 16777216;

// floor(coordinate × inv_cell_size) in f32, converted to i32 with saturation:
// NaN → 0, ≥ 2^31 → 2^31 − 1, ≤ −2^31 → −2^31.
inline std::int32_t saturating_cell(float scaled_floor) {
    if (scaled_floor != scaled_floor) return 0;
    if (scaled_floor >= 2147483648.0f) return INT32_MAX;
    if (scaled_floor <= -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(scaled_floor);
}

// The cell rule on one axis.
inline std::int32_t cell_of_coordinate(float x, float inv_cell_size) {
    return saturating_cell(std::floor(x * inv_cell_size));
}

// The cell coordinates of a point: the rule on each axis.
inline CellKey cell_coordinates(const Point& p, float inv_cell_size) {
    return {cell_of_coordinate(p.x, inv_cell_size), cell_of_coordinate(p.y, inv_cell_size),
            cell_of_coordinate(p.z, inv_cell_size)};
}

namespace detail {

// Whether x lies in cell c or above, for c inside the i32 range: floor and
// saturation change no comparison with a whole number in that range, so this
// is fl(x × inv) ≥ c, compared exactly: in f32 while c is an f32 value, in
// double beyond. NaN products compare false.
inline bool in_or_above(float x, float inv_cell_size, std::int64_t c) {
    const float product = x * inv_cell_size;
    if (c >= -EXACT_CELL_LIMIT && c <= EXACT_CELL_LIMIT) return product >= static_cast<float>(c);
    return static_cast<double>(product) >= static_cast<double>(c);
}

// cell_start when f32(c) × cell_size is not within one step of the start.
float search_cell_start(std::int64_t c, float guess, float inv_cell_size);

}  // namespace detail

// The least f32 x whose cell is c or above: −∞ for c at or below the lowest
// cell (which holds everything beneath it), +∞ above the highest. The product
// f32(c) × cell_size lies within a few steps of it; usually it is the start
// itself, which two tests confirm.
inline float cell_start(std::int64_t c, float cell_size, float inv_cell_size) {
    if (c <= CELL_MIN) return -std::numeric_limits<float>::infinity();
    if (c > CELL_MAX) return std::numeric_limits<float>::infinity();
    const float guess = static_cast<float>(c) * cell_size;
    if (detail::in_or_above(guess, inv_cell_size, c) && !detail::in_or_above(next_down(guess), inv_cell_size, c))
        return guess;
    return detail::search_cell_start(c, guess, inv_cell_size);
}

#if defined(__SSE2__)
namespace detail {

// The neighbours of four f32 values in the order of the values, as next_down
// and next_up, for finite values (±0.0 included).
inline __m128 next_down4(__m128 x) {
    // +0.0 is taken as −0.0 first; then a negative value's bits grow by one and
    // a positive one's shrink.
    __m128i bits = _mm_castps_si128(x);
    bits = _mm_or_si128(bits, _mm_and_si128(_mm_cmpeq_epi32(bits, _mm_setzero_si128()), _mm_set1_epi32(INT32_MIN)));
    const __m128i step = _mm_sub_epi32(_mm_and_si128(_mm_srai_epi32(bits, 31), _mm_set1_epi32(2)), _mm_set1_epi32(1));
    return _mm_castsi128_ps(_mm_add_epi32(bits, step));
}
inline __m128 next_up4(__m128 x) {
    // −0.0 is taken as +0.0 first; then a positive value's bits grow by one and
    // a negative one's shrink.
    __m128i bits = _mm_castps_si128(x);
    bits = _mm_andnot_si128(_mm_cmpeq_epi32(bits, _mm_set1_epi32(INT32_MIN)), bits);
    const __m128i step = _mm_add_epi32(_mm_and_si128(_mm_srai_epi32(bits, 31), _mm_set1_epi32(-2)), _mm_set1_epi32(1));
    return _mm_castsi128_ps(_mm_add_epi32(bits, step));
}

inline __m128 select4(__m128 mask, __m128 if_set, __m128 otherwise) {
    return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, otherwise));
}

// The starts of cells first … first + 3 (|first| + 3 ≤ 2^24). The quotient
// c / inv_cell_size lies within one value of the start in all but rare cases,
// so the start is the first of the values one below, at and one above it that
// lies in cell c or above, confirmed when the value two below does not and the
// value one above does. The tests are the same for every lane and need no
// branch; a lane they do not confirm is searched on its own.
inline __m128 cell_starts4(std::int32_t first, float cell_size, float inv_cell_size) {
    const __m128i c = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
    const __m128 cf = _mm_cvtepi32_ps(c);  // exact below 2^24
    const __m128 inv = _mm_set1_ps(inv_cell_size);
    const __m128 guess = _mm_div_ps(cf, inv);
    const __m128 one_below = next_down4(guess);
    const __m128 two_below = next_down4(one_below);
    const __m128 one_above = next_up4(guess);
    auto reaches = [&](__m128 x) { return _mm_cmpge_ps(_mm_mul_ps(x, inv), cf); };
    const __m128 confirmed = _mm_andnot_ps(reaches(two_below), reaches(one_above));
    const __m128 starts = select4(reaches(one_below), one_below, select4(reaches(guess), guess, one_above));
    const int lanes = _mm_movemask_ps(confirmed);
    if (lanes == 0xF) [[likely]]
        return starts;
    alignas(16) float out[4];
    _mm_store_ps(out, starts);
    for (int lane = 0; lane < 4; ++lane)
        if (!(lanes >> lane & 1)) out[lane] = cell_start(static_cast<std::int64_t>(first) + lane, cell_size, inv_cell_size);
    return _mm_load_ps(out);
}

}  // namespace detail
#endif

// The starts of the `count` consecutive cells from `first` on, into out[0, count):
// cell_start of each, four at a time where SSE2 is available and the cells are
// f32 values.
inline void cell_starts_from(std::int64_t first, std::size_t count, float cell_size, float inv_cell_size, float* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (first >= -EXACT_CELL_LIMIT && first + static_cast<std::int64_t>(count) <= EXACT_CELL_LIMIT)
        for (; i + 4 <= count; i += 4)
            _mm_storeu_ps(out + i, detail::cell_starts4(static_cast<std::int32_t>(first + static_cast<std::int64_t>(i)),
                                                        cell_size, inv_cell_size));
#endif
    for (; i < count; ++i) out[i] = cell_start(first + static_cast<std::int64_t>(i), cell_size, inv_cell_size);
}

// The next cell above c that a coordinate can fall in: every whole number while
// they are f32 values, then only the f32 values, up to the highest cell, which
// also holds everything above it. For c below the highest cell.
inline std::int64_t next_cell(std::int64_t c) {
    const std::int64_t n = c + 1;
    float f = static_cast<float>(n);
    if (static_cast<double>(f) < static_cast<double>(n)) f = next_up(f);
    return static_cast<double>(f) >= 2147483647.0 ? CELL_MAX : static_cast<std::int64_t>(f);
}

// The gap on one axis from coordinate q to the cells [first, end) of that axis,
// given as the starts of `first` and of `end`: 0 inside, measured in f32 to the
// nearer start outside. NaN meets neither comparison and gives 0.
inline float axis_gap(float q, float first_start, float end_start) {
    if (first_start > q) return first_start - q;
    if (q > end_start) return q - end_start;
    return 0.0f;
}

// The gap on one axis from coordinate q to the exact extent of cell c.
inline float exact_axis_gap(std::int64_t c, float q, float cell_size, float inv_cell_size) {
    return axis_gap(q, cell_start(c, cell_size, inv_cell_size), cell_start(c + 1, cell_size, inv_cell_size));
}

// The squared distance from q to the exact box of cell c.
inline float exact_box_distance(const CellKey& c, const Point& q, float cell_size, float inv_cell_size) {
    const float gx = exact_axis_gap(c.x, q.x, cell_size, inv_cell_size);
    const float gy = exact_axis_gap(c.y, q.y, cell_size, inv_cell_size);
    const float gz = exact_axis_gap(c.z, q.z, cell_size, inv_cell_size);
    return (gx * gx + gy * gy) + gz * gz;
}

}  // namespace kesra::index
