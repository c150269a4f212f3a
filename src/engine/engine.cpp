#include "engine/engine.hpp"

#include <bit>
#include <new>
#include <utility>

#include "binding/pool_job.hpp"
#include "binding/text.hpp"
#include "index/non_finite_rows.hpp"

namespace kesra {

using binding::ArrayView;

// ---------------------------------------------------------------------------
// Backend

namespace {

// Runs `work` over the caller's table `name`; a value that the work finds not
// finite where it reads it (the table changed after its scan) is the refusal
// that `check_finite` gives.
template <class Work>
auto refusing_non_finite(const char* name, Work&& work) -> Expected<decltype(work())> {
    try {
        return work();
    } catch (const index::NonFiniteInput& input) {
        return non_finite_error(name, input.found());
    }
}

std::string method_list() {
    std::string names = "[";
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        if (i > 0) names += ", ";
        names += binding::quoted(METHOD_NAMES[i]);
    }
    return names + "]";
}

}  // namespace

Expected<Backend> Backend::build(std::string_view method, const index::PointTable& points,
                                 const index::IndexSettings& settings) {
    const std::optional<std::size_t> kind = index::kind_named(method);
    if (!kind) return value_error("unknown method " + binding::quoted(method) + "; expected one of " + method_list());
    // The kinds name the allocations that a caller's size decides (the copy of
    // the points, an offset list, an adjacency); any other that fails is told
    // by the index it was for.
    return refusing_non_finite("search_points", [&] {
        return Backend{allocating([&] { return index::build_kind(*kind, points, settings); }, [&] {
            // An empty table gives no count: unpickling builds an engine over one
            // before it reads the record, whose point count is unknown here.
            const std::string over =
                points.rows == 0 ? "" : " over " + std::to_string(points.rows) + " search points";
            return "memory for a " + binding::quoted(method) + " index" + over + " cannot be allocated";
        })};
    });
}

namespace {

// What a query's allocations other than its result tables and collectors
// (a graph walk's stamps and queue, say) are told by when they fail.
std::string search_memory_failure(const char* query, std::size_t rows) {
    return std::string(query) + ": memory for the searches of " + std::to_string(rows) +
           " query rows cannot be allocated";
}

}  // namespace

Expected<index::KnnTables> Backend::find_neighbours(const index::PointTable& queries, std::size_t k, float max_dist,
                                                    float epsilon, bool progress) const {
    return refusing_non_finite("query_points", [&] {
        return allocating([&] { return index::find_neighbours(index, queries, k, max_dist, epsilon, progress); },
                          [&] { return search_memory_failure("find_neighbours", queries.rows); });
    });
}

Expected<platform::Table<float>> Backend::count_neighbours(const index::PointTable& queries, float max_dist,
                                                           std::optional<float> weight, bool progress) const {
    return refusing_non_finite("query_points", [&] {
        return allocating([&] { return index::count_neighbours(index, queries, max_dist, weight, progress); },
                          [&] { return search_memory_failure("count_neighbours", queries.rows); });
    });
}

std::size_t Backend::num_points() const { return index::num_points(index); }

// ---------------------------------------------------------------------------
// Construction

Expected<void> _check_three_columns(const char* name, const ArrayView& array) {
    if (array.ndim() == 2 && array.length(1) == 3) return {};
    return value_error(std::string(name) + " must have shape (N, 3), got " + array.shape_text());
}

Expected<void> check_point_count(std::size_t rows, std::size_t max_points) {
    if (rows <= max_points) return {};
    return value_error("search_points has " + std::to_string(rows) + " rows; an index holds at most " +
                       std::to_string(max_points) + " points");
}

Error non_finite_error(const char* name, const index::NonFiniteRow& found) {
    return value_error(std::string(name) + " row " + std::to_string(found.row) +
                       (found.has_nan ? " has a NaN coordinate" : " has an infinite coordinate"));
}

Expected<void> check_finite(const char* name, const ArrayView& array) {
    const std::optional<index::NonFiniteRow> found = index::first_non_finite_row(array.point_table());
    if (!found) return {};
    return non_finite_error(name, *found);
}

namespace {

// Finite and greater than zero, judged on the bits: +0 < bits < +inf.
bool is_positive_finite(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return bits != 0 && bits < 0x7F800000u;
}

}  // namespace

Expected<Engine> Engine::build(const ArrayView& search_points, float max_dist, index::EngineSettings settings) {
    if (!is_positive_finite(max_dist))
        return value_error("max_dist must be a positive finite number, got " + binding::plain_decimal(max_dist));
    KESRA_TRY(_check_three_columns("search_points", search_points));
    const std::optional<std::size_t> kind = index::kind_named(settings.method);
    // A table too long for the named kind, or for every kind when the name is
    // none of theirs, costs nothing: no scan, no pool.
    KESRA_TRY(check_point_count(search_points.length(0),
                                kind ? index::max_points(*kind) : index::MAX_POINTS_OF_ANY_KIND));
    KESRA_TRY(check_finite("search_points", search_points));
    const index::PointTable points = search_points.point_table();
    const index::IndexSettings index_settings = settings.for_index(max_dist);
    // The name is reported from inside the job, so a pool that cannot be built
    // fails first; the pool for an unknown name is sized as for the first kind.
    const std::size_t sized_for = kind.value_or(0);
    Expected<Backend> built = binding::run_detached(
        0, [&] { return Backend::build(settings.method, points, index_settings); },
        index::build_items(sized_for, points.rows));
    if (!built.ok()) return std::move(built).error();
    return Engine{std::move(built).value(), max_dist, std::move(settings)};
}

}  // namespace kesra
