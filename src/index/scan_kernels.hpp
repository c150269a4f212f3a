// The kernels of the point scan: squared distances of a batch of points from
// one query and the mask of those below a bound, four points at a time where
// SSE2 is available. Each computes exactly what squared_distance and the test
// !(d2 >= bound) give point by point: the same subtractions, products and sums,
// each rounded on its own, in the same order. scan_positions (index.hpp) runs
// them for a collector.
#pragma once

#include <algorithm>
#include <cstdint>

#include "index/point.hpp"
#include "platform/bits.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kesra::index::detail {

// Points are scanned in batches of at most this many, one bit per point in a mask.
inline constexpr std::uint32_t SCAN_BATCH = 32;

#if defined(__SSE2__)
// The squared distances of points[0, 4) from the query (broadcast in qx, qy, qz).
inline __m128 squared_distances4(const Point* points, __m128 qx, __m128 qy, __m128 qz) {
    const float* f = &points[0].x;
    const __m128 a = _mm_loadu_ps(f);      // x0 y0 z0 x1
    const __m128 b = _mm_loadu_ps(f + 4);  // y1 z1 x2 y2
    const __m128 c = _mm_loadu_ps(f + 8);  // z2 x3 y3 z3
    const __m128 x = _mm_shuffle_ps(a, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 y = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)),
                                    _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 z = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)),
                                    _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 dx = _mm_sub_ps(qx, x);
    const __m128 dy = _mm_sub_ps(qy, y);
    const __m128 dz = _mm_sub_ps(qz, z);
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
}
#endif

// Bit i set exactly when !(d2[i] >= bound), for i < count <= SCAN_BATCH.
inline std::uint32_t below_mask(const float* d2, std::uint32_t count, float bound) {
    std::uint32_t mask = 0;
#if defined(__SSE2__)
    if (count >= 4) {
        const __m128 b = _mm_set1_ps(bound);
        std::uint32_t i = 0;
        for (; i + 4 <= count; i += 4)
            mask |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpnge_ps(_mm_loadu_ps(d2 + i), b))) << i;
        if (i < count)
            mask |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpnge_ps(_mm_loadu_ps(d2 + count - 4), b)))
                    << (count - 4);
        return mask;
    }
#endif
    for (std::uint32_t i = 0; i < count; ++i) mask |= static_cast<std::uint32_t>(!(d2[i] >= bound)) << i;
    return mask;
}

// Bit i set exactly when !(squared_distance(q, points[i]) >= bound), for
// i < count <= SCAN_BATCH; with `Keep` the distances are also stored in
// out[0, count). Four points at a time where SSE2 is available: the same
// subtractions, products and sums, each rounded on its own, in the same order.
// A count that is not a multiple of four ends with the group of its last four
// points, recomputing a few equal values. The mask comes from the distances
// while they are in registers, not from reading them back.
template <bool Keep>
[[gnu::always_inline]] inline std::uint32_t distances_below(const Point* points, std::uint32_t count, const Point& q,
                                                            float bound, float* out) {
    std::uint32_t mask = 0;
#if defined(__SSE2__)
    if (count >= 4) {
        const __m128 qx = _mm_set1_ps(q.x);
        const __m128 qy = _mm_set1_ps(q.y);
        const __m128 qz = _mm_set1_ps(q.z);
        const __m128 b = _mm_set1_ps(bound);
        auto group = [&](std::uint32_t i) {
            const __m128 d2 = squared_distances4(points + i, qx, qy, qz);
            if constexpr (Keep) _mm_storeu_ps(out + i, d2);
            mask |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpnge_ps(d2, b))) << i;
        };
        std::uint32_t i = 0;
        for (; i + 4 <= count; i += 4) group(i);
        if (i < count) group(count - 4);
        return mask;
    }
#endif
    for (std::uint32_t i = 0; i < count; ++i) {
        const float d2 = squared_distance(q, points[i]);
        if constexpr (Keep) out[i] = d2;
        mask |= static_cast<std::uint32_t>(!(d2 >= bound)) << i;
    }
    return mask;
}

// The number of points of points[0, count) whose squared distance from q is
// not at least `bound`.
inline std::uint32_t count_below(const Point* points, std::uint32_t count, const Point& q, float bound) {
    std::uint32_t passed = 0;
    for (std::uint32_t base = 0; base < count; base += SCAN_BATCH) {
        const std::uint32_t n = std::min(SCAN_BATCH, count - base);
        passed += platform::bits_set(distances_below<false>(points + base, n, q, bound, nullptr));
    }
    return passed;
}

}  // namespace kesra::index::detail
