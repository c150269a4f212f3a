// parallel_sort: an unstable sort on the current worker pool whose result
// depends on the input alone, never on the number of workers or their timing.
//
// The list is cut into blocks of SORT_BLOCK entries at fixed places; each block
// is sorted by std::sort, then neighbouring runs are merged pairwise, round by
// round, by a stable merge cut into pieces at fixed output positions. Entries
// that compare equal thus end in one order fixed by the input, though not
// necessarily the input order. Needs one scratch copy of the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <memory>
#include <utility>

#include "platform/parallel.hpp"

namespace kesra::platform {

inline constexpr std::size_t SORT_BLOCK = std::size_t{1} << 12;
inline constexpr std::size_t MERGE_PIECE = std::size_t{1} << 13;

namespace detail {

// How many of the first `t` outputs of a stable merge of a and b come from a.
template <class T, class Less>
std::size_t merge_split(std::span<const T> a, std::span<const T> b, std::size_t t, Less& less) {
    std::size_t lo = t > b.size() ? t - b.size() : 0;
    std::size_t hi = std::min(t, a.size());
    // The count i is right when a[i − 1] goes before b[t − i] and b[t − i − 1]
    // before a[i]; a stable merge takes from b only what is strictly less.
    while (lo < hi) {
        const std::size_t i = lo + (hi - lo) / 2;  // i < hi ≤ |a|, and t − i ≥ 1
        if (less(b[t - i - 1], a[i])) {
            hi = i;
        } else {
            lo = i + 1;
        }
    }
    return lo;
}

}  // namespace detail

template <class T, class Less>
void parallel_sort(std::span<T> items, Less less) {
    const std::size_t n = items.size();
    if (n <= SORT_BLOCK) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    const std::size_t blocks = (n + SORT_BLOCK - 1) / SORT_BLOCK;
    parallel_for(blocks, [&](Split& split) {
        for (std::size_t b : split) {
            auto first = items.begin() + static_cast<std::ptrdiff_t>(b * SORT_BLOCK);
            auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min((b + 1) * SORT_BLOCK, n));
            std::sort(first, last, less);
        }
    });

    auto scratch = std::make_unique_for_overwrite<T[]>(n);
    std::span<T> from = items;
    std::span<T> to(scratch.get(), n);
    for (std::size_t width = SORT_BLOCK; width < n; width *= 2) {
        // Output pieces of MERGE_PIECE entries at fixed places within each pair
        // of runs; every piece is merged on its own.
        const std::size_t pairs = (n + 2 * width - 1) / (2 * width);
        const std::size_t pieces_per_pair = (2 * width + MERGE_PIECE - 1) / MERGE_PIECE;
        parallel_for(pairs * pieces_per_pair, [&](Split& split) {
            for (std::size_t item : split) {
                const std::size_t pair = item / pieces_per_pair;
                const std::size_t start = pair * 2 * width;
                if (start >= n) continue;
                const std::span<const T> a = from.subspan(start, std::min(width, n - start));
                const std::size_t b_start = start + a.size();
                const std::span<const T> b = from.subspan(b_start, std::min(width, n - b_start));
                const std::size_t total = a.size() + b.size();
                const std::size_t t0 = (item % pieces_per_pair) * MERGE_PIECE;
                if (t0 >= total) continue;
                const std::size_t t1 = std::min(t0 + MERGE_PIECE, total);
                const std::size_t i0 = detail::merge_split(a, b, t0, less);
                const std::size_t i1 = detail::merge_split(a, b, t1, less);
                std::merge(a.begin() + static_cast<std::ptrdiff_t>(i0), a.begin() + static_cast<std::ptrdiff_t>(i1),
                           b.begin() + static_cast<std::ptrdiff_t>(t0 - i0),
                           b.begin() + static_cast<std::ptrdiff_t>(t1 - i1),
                           to.begin() + static_cast<std::ptrdiff_t>(start + t0), less);
            }
        });
        std::swap(from, to);
    }
    if (from.data() != items.data()) parallel_map(items, [&](std::size_t i) { return std::move(from[i]); });
}

}  // namespace kesra::platform
