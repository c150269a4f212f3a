// Point and the one squared-distance rule that every search and scan kernel
// applies. Part of the vocabulary of index.hpp, kept apart so that the
// scan kernels (scan_kernels.hpp) can use it without the collectors.
#pragma once

#include <cstddef>

namespace kesra::index {

struct Point {
    float x, y, z;

    float operator[](std::size_t axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
    friend bool operator==(const Point&, const Point&) = default;
};

// The one squared-distance rule: d = q − p per axis, (dx·dx + dy·dy) + dz·dz in
// f32, each product and sum rounded on its own (the build forbids contraction).
inline float squared_distance(const Point& q, const Point& p) {
    float dx = q.x - p.x;
    float dy = q.y - p.y;
    float dz = q.z - p.z;
    return (dx * dx + dy * dy) + dz * dz;
}

}  // namespace kesra::index
