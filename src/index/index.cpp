#include "index/index.hpp"

namespace kesra::index {

std::vector<Point> to_points(const PointTable& table) {
    std::vector<Point> points(table.rows);
    for (std::size_t r = 0; r < table.rows; ++r) points[r] = table.row(r);
    return points;
}

KnnCollector::KnnCollector(std::size_t k, float max_dist, float epsilon)
    : k_(k), max_dist2_(max_dist * max_dist), epsilon2_(epsilon * epsilon), bound_(max_dist2_) {
    std::size_t room = checked_add(k, 1, "k-nearest collector room");
    checked_mul(room, sizeof(Candidate), "k-nearest collector bytes");
    heap_ = std::make_unique_for_overwrite<Candidate[]>(room);
}

std::span<const Candidate> KnnCollector::sorted() {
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
    for (; i < kept.size(); ++i) {
        std::uint32_t position = kept[i].position;
        std::uint32_t row = position;
        if (original_indices) {
            ensure(position < original_indices->size(), "kept position outside original_indices");
            row = (*original_indices)[position];
        }
        indices[i] = static_cast<std::int32_t>(row);
        distances[i] = std::sqrt(kept[i].dist2);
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
