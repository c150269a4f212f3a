// The vocabulary every index kind and both query drivers share: points and the
// squared-distance rule (from point.hpp), the strided point-table view, the
// search interface, the two collectors that receive what a search finds, and
// the scan that offers a run of points to a collector (its SSE2 kernels are in
// scan_kernels.hpp).
//
// A search is never told the radius or k. It asks its collector for the current
// pruning `bound` (a squared distance) before every test, offers each point that
// is not at least that bound, and asks `done` at its own checkpoints:
//
//   1. read `bound()` afresh before every test, since a KnnCollector's bound shrinks;
//   2. pass over a whole region whose squared lower bound is >= bound();
//   3. call `offer(d2, position)` only when !(d2 >= bound()) (so a NaN d2 is offered);
//      the collectors rely on this and do not repeat the test;
//   4. call `done()` at its checkpoints and return at once when it is true;
//   5. never call `reset`, never write the index, and leave nothing in the
//      scratch that changes a later query's result.
//
// Point positions are u32 places in an index's own `points` list; they become the
// caller's row numbers only when a result row is written, via `original_indices`.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "index/point.hpp"
#include "index/scan_kernels.hpp"
#include "platform/failure.hpp"

namespace kesra::index {

// A read-only view of an N × 3 float32 table with byte strides of either sign,
// as NumPy describes an array. Entries are read with memcpy, so strides need not
// be multiples of four.
struct PointTable {
    const std::byte* data = nullptr;
    std::size_t rows = 0;
    std::ptrdiff_t row_stride = 0;  // bytes from one row to the next
    std::ptrdiff_t col_stride = 0;  // bytes from one column to the next
    // A caller's memory, which other threads may write while it is read: a
    // build refuses a copy, and a query a row, that is not finite as read
    // (NonFiniteInput, non_finite_rows.hpp). The index core itself takes any
    // bits, NaN and infinities included.
    bool refuse_non_finite = false;

    // A view over a contiguous row-major buffer of `rows` points.
    static PointTable contiguous(const float* values, std::size_t rows) {
        return {reinterpret_cast<const std::byte*>(values), rows, 3 * sizeof(float), sizeof(float)};
    }
    static PointTable of(std::span<const Point> points) {
        return contiguous(reinterpret_cast<const float*>(points.data()), points.size());
    }

    Point row(std::size_t r) const {
        const std::byte* base = data + static_cast<std::ptrdiff_t>(r) * row_stride;
        Point p;
        std::memcpy(&p.x, base, sizeof(float));
        std::memcpy(&p.y, base + col_stride, sizeof(float));
        std::memcpy(&p.z, base + 2 * col_stride, sizeof(float));
        return p;
    }
};

// Row r of the table becomes point r, bit for bit, each row read once. A copy
// that cannot be allocated is a SizeFailure naming the search points and the
// copy's size. For a table that refuses non-finite values, a copy holding one
// is refused with NonFiniteInput (non_finite_rows.hpp), naming its first such row.
std::vector<Point> to_points(const PointTable& table);

// One candidate as searches offer it and KnnCollector keeps it.
struct Candidate {
    float dist2;
    std::uint32_t position;
};
static_assert(sizeof(Candidate) == 8);

// The key under which IEEE 754 totalOrder compares two floats as signed integers:
// negative NaNs, −∞ … −0.0, +0.0 … +∞, positive NaNs.
inline std::int32_t total_order_key(float value) {
    std::int32_t bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The float whose total_order_key is `key` (the mapping is its own inverse).
inline float from_total_order_key(std::int32_t key) {
    return std::bit_cast<float>(key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1));
}

// The collector operations a search may use.
template <class C>
concept Collector = requires(C& c, const C& cc, float d2, std::uint32_t position) {
    { cc.bound() } -> std::same_as<float>;
    c.offer(d2, position);
    { cc.done() } -> std::same_as<bool>;
    c.reset();
};

// A collector whose bound stays what it is after a reset and which is never
// done says so with `static constexpr bool CONSTANT_BOUND = true`: a search may
// then test the points of several cells against one reading of the bound and
// join runs of adjacent cells into one scan, with the same offers in the same
// order.
template <class C>
concept ConstantBoundCollector = Collector<C> && requires { requires C::CONSTANT_BOUND; };

// A collector that can take the number of points offered at once, when each
// offer would only add 1.0 (`counts_plainly`), in place of offering them one by one.
template <class C>
concept PlainCountingCollector = ConstantBoundCollector<C> && requires(C& c, const C& cc, std::uint32_t n) {
    { cc.counts_plainly() } -> std::same_as<bool>;
    c.offer_plain_many(n);
};

// Keeps the k nearest offered candidates in a binary max-heap (root = worst kept)
// together with the radius squared, the early-stop distance squared and the number
// of offered candidates strictly closer than it.
class KnnCollector {
public:
    // Room for k + 1 entries is reserved here, once; a k whose room does not fit a
    // size is an internal failure.
    KnnCollector(std::size_t k, float max_dist, float epsilon);

    // max_dist2 until k candidates are held, then minNum(root, max_dist2): a NaN
    // root gives max_dist2. Cached, and refreshed by every offer and reset.
    float bound() const { return bound_; }

    void offer(float d2, std::uint32_t position) {
        if (d2 < epsilon2_) ++close_count_;
        // A NaN entry defeats the ordering the quick sift relies on; from then
        // until the next reset every sift takes the rules' literal form.
        if (d2 != d2) holds_nan_ = true;
        if (size_ < k_) {
            std::size_t i = size_++;
            while (i > 0) {
                std::size_t parent = (i - 1) / 2;
                if (heap_[parent].dist2 >= d2) break;
                heap_[i] = heap_[parent];
                i = parent;
            }
            heap_[i] = {d2, position};
            if (size_ == k_) refresh_full_bound();
        } else {
            if (holds_nan_) sift_down_from_root({d2, position});
            else sift_down_from_root_ordered({d2, position});
            refresh_full_bound();
        }
    }

    bool done() const { return close_count_ >= k_; }

    void reset() {
        size_ = 0;
        close_count_ = 0;
        holds_nan_ = false;
        bound_ = max_dist2_;
    }

    // Sorts the kept candidates in place, ascending under totalOrder of the
    // squared distance alone (unstable). The heap order is gone afterwards:
    // `reset` must come before the next offer.
    std::span<const Candidate> sorted();

    // Writes one result row of width w = indices.size() = distances.size(): the
    // kept candidates nearest first (row number through `original_indices`, or
    // the position itself when none is given; square-rooted distance), then −1
    // and −1.0. A position outside `original_indices` is an internal failure.
    void write_sorted(std::span<std::int32_t> indices, std::span<float> distances,
                      std::optional<std::span<const std::uint32_t>> original_indices);

    std::size_t k() const { return k_; }
    std::size_t size() const { return size_; }
    std::size_t close_count() const { return close_count_; }
    float max_dist2() const { return max_dist2_; }
    float epsilon2() const { return epsilon2_; }
    std::span<const Candidate> heap() const { return {heap_.get(), size_}; }

private:
    void sift_down_from_root(Candidate entry) {
        std::size_t n = size_;
        std::size_t i = 0;
        for (;;) {
            std::size_t largest = i;
            float largest_d2 = entry.dist2;
            std::size_t left = 2 * i + 1;
            std::size_t right = left + 1;
            if (left < n && heap_[left].dist2 > largest_d2) {
                largest = left;
                largest_d2 = heap_[left].dist2;
            }
            if (right < n && heap_[right].dist2 > largest_d2) largest = right;
            if (largest == i) break;
            heap_[i] = heap_[largest];
            i = largest;
        }
        heap_[i] = entry;
    }

    // The same moves as sift_down_from_root while no entry is NaN: the larger
    // child (the left one on a tie) replaces its parent while it is greater than
    // the entry. Without NaNs, "right > left, else left; then > entry" picks what
    // "left > entry, then right > the larger of the two" picks.
    void sift_down_from_root_ordered(Candidate entry) {
        const std::size_t n = size_;
        Candidate* heap = heap_.get();
        std::size_t i = 0;
        for (std::size_t left = 1; left < n; left = 2 * i + 1) {
            const std::size_t right = left + 1;
            const bool right_larger = right < n && heap[right].dist2 > heap[left].dist2;
            const std::size_t child = left + static_cast<std::size_t>(right_larger);
            if (!(heap[child].dist2 > entry.dist2)) break;
            heap[i] = heap[child];
            i = child;
        }
        heap[i] = entry;
    }

    void refresh_full_bound() {
        float root = heap_[0].dist2;
        if (std::isnan(root)) bound_ = max_dist2_;
        else if (std::isnan(max_dist2_)) bound_ = root;
        else bound_ = root < max_dist2_ ? root : max_dist2_;
    }

    std::unique_ptr<Candidate[]> heap_;
    std::size_t size_ = 0;
    std::size_t k_;
    float max_dist2_;
    float epsilon2_;
    std::size_t close_count_ = 0;
    bool holds_nan_ = false;  // a NaN was offered since the last reset
    float bound_;
};

// Counts the offered candidates, or sums the weight (1 − d / radius)^p over them.
class CountCollector {
public:
    // The bound is the squared radius from construction on, and a count never ends early.
    static constexpr bool CONSTANT_BOUND = true;

    CountCollector(float max_dist, std::optional<float> weight_factor);

    float bound() const { return max_dist2_; }

    void offer(float d2, std::uint32_t /*position*/) {
        switch (mode_) {
            case Mode::Plain:
                total_ += 1.0f;
                break;
            case Mode::Linear:
                total_ += 1.0f - std::sqrt(d2) * inv_max_dist_;
                break;
            case Mode::Power:
                total_ += ::powf(1.0f - std::sqrt(d2) * inv_max_dist_, *weight_factor_);
                break;
        }
    }

    bool done() const { return false; }
    void reset() { total_ = 0.0f; }

    // Whether offers add 1.0 each, whatever their distance.
    bool counts_plainly() const { return mode_ == Mode::Plain; }

    // The same total as `count` plain offers one after another: exact while the
    // total stays at or below 2^24, and held at 2^24 from there on, since
    // 2^24 + 1.0 rounds back to 2^24. Only for plain counting.
    void offer_plain_many(std::uint32_t count) {
        constexpr float plateau = 16777216.0f;
        // total_ is a whole number in [0, 2^24], so the difference is exact.
        total_ = static_cast<float>(count) <= plateau - total_ ? total_ + static_cast<float>(count) : plateau;
    }
    float total() const { return total_; }

    std::optional<float> weight_factor() const { return weight_factor_; }
    float max_dist2() const { return max_dist2_; }
    float inv_max_dist() const { return inv_max_dist_; }

private:
    // Fixed for the collector's life: plain counting, p = 1.0 exactly (no power),
    // or any other p (NaN included) through the C library's powf.
    enum class Mode { Plain, Linear, Power };
static_assert(PlainCountingCollector<CountCollector>);
static_assert(!ConstantBoundCollector<KnnCollector>);

    std::optional<float> weight_factor_;
    float max_dist2_;
    float inv_max_dist_;
    float total_ = 0.0f;
    Mode mode_;
};

// Offers, in ascending position order, every point of points[first, second)
// whose squared distance from q is not at least the collector's bound, read
// afresh before each test. A plain count adds the number of passing points at
// once, with the same total as adding them one by one (its bound is constant).
//
// The squared distances of a batch do not depend on the bound, so they are
// computed first. A point whose distance is at least the bound b0 read before
// the batch's tests is at least every bound not above b0, so while the bound
// stays at or below b0 only the points below b0 need their test; when an offer
// raises the bound (a kept NaN at the root does), the rest of the batch is
// sorted out again against the new bound.
template <Collector C>
[[gnu::always_inline]] inline void scan_positions(const Point* points, std::uint32_t first, std::uint32_t second,
                                                  const Point& q, C& collector) {
    if constexpr (PlainCountingCollector<C>) {
        if (collector.counts_plainly()) {
            collector.offer_plain_many(detail::count_below(points + first, second - first, q, collector.bound()));
            return;
        }
    }
    float d2[detail::SCAN_BATCH];
    for (std::uint32_t base = first; base < second; base += detail::SCAN_BATCH) {
        const std::uint32_t n = std::min(detail::SCAN_BATCH, second - base);
        float b0 = collector.bound();
        std::uint32_t pending = detail::distances_below<true>(points + base, n, q, b0, d2);
        while (pending != 0) {
            const auto i = static_cast<std::uint32_t>(std::countr_zero(pending));
            pending &= pending - 1;
            if (d2[i] >= collector.bound()) continue;
            collector.offer(d2[i], base + i);
            const float bound = collector.bound();
            if (!(bound <= b0)) {
                b0 = bound;
                const std::uint32_t later = i + 1 < 32 ? ~std::uint32_t{0} << (i + 1) : 0;
                pending = detail::below_mask(d2, n, b0) & later;
            }
        }
    }
}

// The scratch of index kinds whose search keeps no state between its steps.
struct EmptyScratch {};

// What every index kind offers: a Scratch type (default-constructed once per
// worker-side split), one search instance per collector, chosen statically,
// and, as functions found beside the kind, the number of search points it holds
// and the caller's row number of each point position.
template <class I>
concept NeighbourIndex = requires(const I& index, const Point& q, KnnCollector& knn, CountCollector& count,
                                  typename I::Scratch& scratch) {
    typename I::Scratch;
    requires std::default_initializable<typename I::Scratch>;
    index.search(q, knn, scratch);
    index.search(q, count, scratch);
    { num_points(index) } -> std::same_as<std::size_t>;
    { original_indices(index) } -> std::same_as<std::span<const std::uint32_t>>;
};

}  // namespace kesra::index
