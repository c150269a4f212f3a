#include "index/cell_extent.hpp"

namespace kesra::index::detail {
namespace {

// The f32 values from −∞ to +∞ in order, as consecutive integers.
std::int64_t order_of(float x) { return total_order_key(x); }
float value_of(std::int64_t key) { return from_total_order_key(static_cast<std::int32_t>(key)); }

}  // namespace

float search_cell_start(std::int64_t c, float guess, float inv_cell_size) {
    // "In cell c or above" is false at −∞ and true at +∞ for every c inside the
    // i32 range, and never turns false again once true. Gallop from the guess
    // until a step brackets the change, then halve the bracket.
    const std::int64_t lowest = order_of(-std::numeric_limits<float>::infinity());
    const std::int64_t highest = order_of(std::numeric_limits<float>::infinity());
    auto holds = [&](std::int64_t key) { return in_or_above(value_of(key), inv_cell_size, c); };
    std::int64_t below;  // a key where it is false
    std::int64_t at;     // a key where it is true
    const std::int64_t start = guess != guess ? highest : order_of(guess);
    if (holds(start)) {
        at = start;
        for (std::int64_t step = 1;; step *= 2) {
            const std::int64_t probe = std::max(lowest, at - step);
            if (!holds(probe)) {
                below = probe;
                break;
            }
            // Only a cell size no grid is built with (not positive and finite)
            // reaches the ends; its "starts" are the ends themselves.
            if (probe == lowest) return value_of(lowest);
            at = probe;
        }
    } else {
        below = start;
        for (std::int64_t step = 1;; step *= 2) {
            const std::int64_t probe = std::min(highest, below + step);
            if (holds(probe)) {
                at = probe;
                break;
            }
            if (probe == highest) return value_of(highest);
            below = probe;
        }
    }
    while (at - below > 1) {
        const std::int64_t middle = below + (at - below) / 2;
        if (holds(middle)) at = middle;
        else below = middle;
    }
    return value_of(at);
}

}  // namespace kesra::index::detail
