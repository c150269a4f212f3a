// Test helpers: special float values, random clouds with duplicates, a
// brute-force oracle that applies the same squared-distance rule as the
// searches, and a collector that records what a search offers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "index/index.hpp"

namespace kesra::testing {

using index::Point;

inline constexpr float INF = std::numeric_limits<float>::infinity();
// Quiet NaNs of either sign, as a search may meet them in a squared distance.
inline constexpr float POS_NAN = std::bit_cast<float>(0x7FC00000u);
inline constexpr float NEG_NAN = std::bit_cast<float>(0xFFC00000u);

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

// A collector that records every offer in order under a fixed bound, and how
// often the search asked for the bound and whether it was done; done once
// `done_after` offers were made (by default never).
struct RecordingCollector {
    float fixed_bound = INF;
    std::size_t done_after = std::numeric_limits<std::size_t>::max();
    mutable std::size_t bound_calls = 0;
    mutable std::size_t done_calls = 0;
    std::vector<index::Candidate> offers{};

    float bound() const {
        ++bound_calls;
        return fixed_bound;
    }
    void offer(float d2, std::uint32_t position) { offers.push_back({d2, position}); }
    bool done() const {
        ++done_calls;
        return offers.size() >= done_after;
    }
    void reset() { offers.clear(); }

    std::vector<std::uint32_t> positions() const {
        std::vector<std::uint32_t> out;
        for (const auto& c : offers) out.push_back(c.position);
        return out;
    }
};

}  // namespace kesra::testing
