// Test helpers: random clouds with duplicates and a brute-force oracle that
// applies the same squared-distance rule as the searches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "index/index.hpp"

namespace kesra::testing {

using index::Point;

// `n` points in [0, extent)^3 from a fixed seed; about one in eight repeats an
// earlier point exactly, so clouds carry real duplicates.
inline std::vector<Point> random_cloud(std::size_t n, std::uint32_t seed, float extent = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, extent);
    std::vector<Point> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && rng() % 8 == 0) {
            points.push_back(points[rng() % i]);
        } else {
            points.push_back({coordinate(rng), coordinate(rng), coordinate(rng)});
        }
    }
    return points;
}

// The squared distances of every point strictly within max_dist of q, ascending.
inline std::vector<float> oracle_sorted_d2(const std::vector<Point>& points, const Point& q, float max_dist) {
    const float max_dist2 = max_dist * max_dist;
    std::vector<float> found;
    for (const Point& p : points) {
        float d2 = index::squared_distance(q, p);
        if (d2 < max_dist2) found.push_back(d2);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace kesra::testing
