#include "index/index.hpp"

#include "index/non_finite_rows.hpp"

#include <string>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kesra::index {

std::vector<Point> to_points(const PointTable& table) {
    std::vector<Point> points = allocating([&] { return std::vector<Point>(table.rows); }, [&] {
        return "search_points: a copy of " + std::to_string(table.rows) + " points (" +
               bytes_text(table.rows, sizeof(Point)) + ") cannot be allocated";
    });
    // Each row is read once, into the copy, and the copy is what is checked.
    bool finite = true;
    for (std::size_t r = 0; r < table.rows; ++r) {
        points[r] = table.row(r);
        finite &= is_finite(points[r]);
    }
    if (!finite && table.refuse_non_finite) [[unlikely]] {
        if (auto found = first_non_finite_row(PointTable::of(points))) throw NonFiniteInput(*found);
    }
    return points;
}

KnnCollector::KnnCollector(std::size_t k, float max_dist, float epsilon)
    : k_(k), max_dist2_(max_dist * max_dist), epsilon2_(epsilon * epsilon), bound_(max_dist2_) {
    std::size_t room = checked_add(k, 1, "k-nearest collector room");
    checked_mul(room, sizeof(Candidate), "k-nearest collector bytes");
    heap_ = std::make_unique_for_overwrite<Candidate[]>(room);
}

namespace {

// Up to this many entries are sorted by rank; std::sort handles such short runs
// by a stable insertion sort, which the ranks reproduce entry for entry.
constexpr std::size_t RANK_SORT_MAX = 16;

// Places the n <= RANK_SORT_MAX entries of `entries` into `out` in stable
// ascending totalOrder of their squared distance: an entry's place is the
// number of entries with a smaller key plus the earlier ones with an equal key.
// Padding keys are INT32_MAX and lie after every real entry, so they never
// count: not smaller than any key, and never earlier.
void rank_sort(const Candidate* entries, std::size_t n, Candidate* out) {
    alignas(16) std::int32_t keys[RANK_SORT_MAX];
    for (std::size_t i = 0; i < RANK_SORT_MAX; ++i)
        keys[i] = i < n ? total_order_key(entries[i].dist2) : INT32_MAX;
#if defined(__SSE2__) && defined(__x86_64__)
    // Four lanes of keys at a time: a lane that counts is all ones (−1), so the
    // place is minus the sum of the lanes.
    static_assert(RANK_SORT_MAX == 16);
    __m128i block[4], lane[4];
    for (int b = 0; b < 4; ++b) {
        block[b] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys + 4 * b));
        lane[b] = _mm_setr_epi32(4 * b, 4 * b + 1, 4 * b + 2, 4 * b + 3);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const __m128i key = _mm_set1_epi32(keys[i]);
        const __m128i index = _mm_set1_epi32(static_cast<std::int32_t>(i));
        __m128i counted = _mm_setzero_si128();
        for (int b = 0; b < 4; ++b) {
            const __m128i smaller = _mm_cmpgt_epi32(key, block[b]);
            const __m128i earlier_tie = _mm_and_si128(_mm_cmpeq_epi32(block[b], key), _mm_cmpgt_epi32(index, lane[b]));
            counted = _mm_add_epi32(counted, _mm_or_si128(smaller, earlier_tie));
        }
        counted = _mm_add_epi32(counted, _mm_shuffle_epi32(counted, 0x4E));
        counted = _mm_add_epi32(counted, _mm_shuffle_epi32(counted, 0xB1));
        out[static_cast<std::uint32_t>(-_mm_cvtsi128_si32(counted))] = entries[i];
    }
#else
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t key = keys[i];
        std::uint32_t place = 0;
        for (std::size_t j = 0; j < RANK_SORT_MAX; ++j)
            place += static_cast<std::uint32_t>(keys[j] < key) + static_cast<std::uint32_t>(j < i && keys[j] == key);
        out[place] = entries[i];
    }
#endif
}

}  // namespace

std::span<const Candidate> KnnCollector::sorted() {
    if (size_ <= RANK_SORT_MAX) {
        Candidate ranked[RANK_SORT_MAX];
        rank_sort(heap_.get(), size_, ranked);
        std::copy(ranked, ranked + size_, heap_.get());
        return {heap_.get(), size_};
    }
    std::sort(heap_.get(), heap_.get() + size_, [](const Candidate& a, const Candidate& b) {
        return total_order_key(a.dist2) < total_order_key(b.dist2);
    });
    return {heap_.get(), size_};
}

void KnnCollector::write_sorted(std::span<std::int32_t> indices, std::span<float> distances,
                                std::optional<std::span<const std::uint32_t>> original_indices) {
    std::span<const Candidate> kept = sorted();
    ensure(indices.size() == distances.size() && kept.size() <= indices.size(),
           "result row narrower than the kept candidates");
    std::size_t i = 0;
    if (original_indices) {
        const std::uint32_t* rows = original_indices->data();
        const std::size_t known = original_indices->size();
        for (; i < kept.size(); ++i) {
            const std::uint32_t position = kept[i].position;
            ensure(position < known, "kept position outside original_indices");
            indices[i] = static_cast<std::int32_t>(rows[position]);
            distances[i] = std::sqrt(kept[i].dist2);
        }
    } else {
        for (; i < kept.size(); ++i) {
            indices[i] = static_cast<std::int32_t>(kept[i].position);
            distances[i] = std::sqrt(kept[i].dist2);
        }
    }
    for (; i < indices.size(); ++i) {
        indices[i] = -1;
        distances[i] = -1.0f;
    }
}

CountCollector::CountCollector(float max_dist, std::optional<float> weight_factor)
    : weight_factor_(weight_factor),
      max_dist2_(max_dist * max_dist),
      inv_max_dist_(1.0f / max_dist),
      mode_(!weight_factor ? Mode::Plain : *weight_factor == 1.0f ? Mode::Linear : Mode::Power) {}

}  // namespace kesra::index
