#include "engine/members.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/convert.hpp"
#include "binding/environment.hpp"
#include "binding/failure.hpp"
#include "binding/pool_job.hpp"
#include "engine/access.hpp"
#include "engine/engine.hpp"
#include "platform/memory_ceiling.hpp"

namespace kesra {

using binding::Arguments;
using binding::ArrayView;
using binding::parameter;
using binding::Parameter;
using binding::Ref;

namespace {

// The work items of a query over `rows` rows: the most workers it can keep busy.
std::size_t query_items(std::size_t rows) { return (rows + index::QUERY_CHUNK_ROWS - 1) / index::QUERY_CHUNK_ROWS; }

// A query's argument work in its fixed order: match the arguments, take shared
// access, then convert them. nullopt with the Python error set when a step fails.
template <std::size_t N>
std::optional<SharedAccess> accept_query(PyObject* self, binding::Arguments<N>& arguments, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
    if (!arguments.match(args, nargs, kwnames)) return std::nullopt;
    auto access = SharedAccess::acquire(self);
    if (access && !arguments.convert()) return std::nullopt;
    return access;
}

// The checks of a query's points, in this order: the shape; the size of its
// result tables (two Q × k tables for a k-nearest query, k given; Q totals for a
// count); then finiteness. Tables that no array could describe, or that exceed
// what this machine could ever hold, are refused as the allocation failure they
// would be (a SizeFailure, raised as MemoryError) before the scan of every row,
// which for such a table could take minutes.
Expected<void> check_query_points(const ArrayView& queries, std::optional<std::size_t> k = std::nullopt) {
    KESRA_TRY(_check_three_columns("query_points", queries));
    const std::size_t rows = queries.length(0);
    if (k) {
        // Past the first test, rows × k × 4 ≤ PY_SSIZE_T_MAX, so both tables' bytes fit a size_t.
        if (*k > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(float) / std::max<std::size_t>(rows, 1) ||
            platform::beyond_memory_ceiling(2 * rows * *k * sizeof(float)))
            throw SizeFailure(SizeFailure::Kind::Memory, index::detail::result_tables_failure(rows, *k));
    } else if (rows > SIZE_MAX / sizeof(float) || platform::beyond_memory_ceiling(rows * sizeof(float))) {
        throw SizeFailure(SizeFailure::Kind::Memory, index::detail::totals_table_failure(rows));
    }
    return check_finite("query_points", queries);
}

// Whether a query asked for progress draws its bar: standard error is a
// terminal and TERM, read here while attached, is set and not "dumb".
bool progress_drawn(bool progress) {
    return progress && platform::ProgressBar::terminal_wants_bar(binding::read_setting("TERM"));
}

// The voxel grid that `grid_stats` reports, if the kind has one, and the kind's
// extra statistics key.
struct GridReport {
    const index::VoxelGrid* grid = nullptr;
    const char* extra_key = nullptr;
    std::size_t extra_value = 0;
};

GridReport grid_report(const Backend& backend) {
    struct Visitor {
        GridReport operator()(const index::VoxelGrid& grid) const { return {&grid}; }
        GridReport operator()(const index::KdTree&) const { return {}; }
        GridReport operator()(const index::HybridGrid& hybrid) const {
            std::size_t subtrees = 0;
            for (std::uint32_t root : hybrid.subtree_roots) subtrees += root != index::NO_SUBTREE;
            return {&hybrid.grid, "num_subtrees", subtrees};
        }
        GridReport operator()(const index::KnnGraph& graph) const {
            return {&graph.entry_index.grid, "graph_degree", graph.degree};
        }
    };
    return std::visit(Visitor{}, backend.index);
}

// Inserts key → value (a new reference, consumed); false with an error set.
bool insert_stat(PyObject* dict, const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // nullopt: matching or a conversion failed and its Python error is set.
        std::optional<Expected<Engine>> built = [&]() -> std::optional<Expected<Engine>> {
            // The array's reference and hold end with this scope, on every path.
            ArrayView points;
            float max_dist = 0.0f;
            index::EngineSettings settings;  // the defaults of the parameters not passed
            const Parameter parameters[] = {
                parameter<ArrayView::accept_float32_table>("search_points", points),
                parameter<binding::to_f32>("max_dist", max_dist),
                parameter<binding::to_text>("method", settings.method),
                parameter<binding::to_u32>("cells_per_radius", settings.cells_per_radius),
                parameter<binding::to_size>("subtree_threshold", settings.subtree_threshold),
                parameter<binding::to_size>("graph_degree", settings.graph_degree),
            };
            Arguments arguments{"KesraNNSEngine.__new__()", 2, parameters};
            if (!arguments.match(args, kwargs) || !arguments.convert()) return std::nullopt;
            return Engine::build(points, max_dist, std::move(settings));
        }();
        if (!built) return nullptr;
        if (!built->ok()) {
            binding::raise(built->error());
            return nullptr;
        }
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;  // the engine is dropped with `built`
        auto* object = reinterpret_cast<EngineObject*>(self);
        new (&object->engine) Engine(std::move(*built).value());
        new (&object->borrow_flag) std::atomic<std::uint32_t>(0);
        return self;
    });
}

void engine_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<EngineObject*>(self);
    object->engine.~Engine();
    using Flag = std::atomic<std::uint32_t>;
    object->borrow_flag.~Flag();
    auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_instance(self);
    Py_DECREF(type);
}

PyObject* engine_find_neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ArrayView queries;
        std::size_t num_neighbours = 0;
        std::size_t num_threads = 0;
        float epsilon = 0.0f;
        bool progress = false;
        const Parameter parameters[] = {
            parameter<ArrayView::accept_float32_table>("query_points", queries),
            parameter<binding::to_size>("num_neighbours", num_neighbours),
            parameter<binding::to_size>("num_threads", num_threads),
            parameter<binding::to_f32>("epsilon", epsilon),
            parameter<binding::to_bool>("progress", progress),
        };
        Arguments arguments{"KesraNNSEngine.find_neighbours()", 2, parameters};
        auto access = accept_query(self, arguments, args, nargs, kwnames);
        if (!access) return nullptr;
        const Engine& engine = access->engine();
        if (auto checked = check_query_points(queries, num_neighbours); !checked.ok()) {
            binding::raise(checked.error());
            return nullptr;
        }
        const index::PointTable table = queries.point_table();
        const bool drawn = progress_drawn(progress);
        Expected<index::KnnTables> found = binding::run_detached(
            num_threads,
            [&] { return engine.backend.find_neighbours(table, num_neighbours, engine.max_dist, epsilon, drawn); },
            query_items(table.rows));
        if (!found.ok()) {
            binding::raise(found.error());
            return nullptr;
        }
        index::KnnTables tables = std::move(found).value();
        Ref indices = Ref::steal(binding::hand_over_2d(std::move(tables.indices)));
        Ref distances = Ref::steal(binding::hand_over_2d(std::move(tables.distances)));
        return PyTuple_Pack(2, indices.get(), distances.get());
    });
}

PyObject* engine_count_neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ArrayView queries;
        std::size_t num_threads = 0;
        std::optional<float> weight;
        bool progress = false;
        const Parameter parameters[] = {
            parameter<ArrayView::accept_float32_table>("query_points", queries),
            parameter<binding::to_size>("num_threads", num_threads),
            parameter<binding::to_optional_f32>("distance_weight_factor", weight),
            parameter<binding::to_bool>("progress", progress),
        };
        Arguments arguments{"KesraNNSEngine.count_neighbours()", 1, parameters};
        auto access = accept_query(self, arguments, args, nargs, kwnames);
        if (!access) return nullptr;
        const Engine& engine = access->engine();
        // An ordered comparison: -0.0 and NaN pass.
        if (weight && *weight < 0.0f) {
            PyErr_SetString(PyExc_ValueError, "distance_weight_factor must be non-negative");
            return nullptr;
        }
        if (auto checked = check_query_points(queries); !checked.ok()) {
            binding::raise(checked.error());
            return nullptr;
        }
        const index::PointTable table = queries.point_table();
        const bool drawn = progress_drawn(progress);
        Expected<platform::Table<float>> totals = binding::run_detached(
            num_threads, [&] { return engine.backend.count_neighbours(table, engine.max_dist, weight, drawn); },
            query_items(table.rows));
        if (!totals.ok()) {
            binding::raise(totals.error());
            return nullptr;
        }
        return binding::hand_over_1d(std::move(totals).value());
    });
}

PyObject* engine_get_method(PyObject* self, void*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const std::string& method = access->engine().settings.method;
        return PyUnicode_DecodeUTF8(method.data(), static_cast<Py_ssize_t>(method.size()), "strict");
    });
}

PyObject* engine_grid_stats(PyObject* self, PyObject*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const GridReport report = grid_report(access->engine().backend);
        if (report.grid == nullptr) Py_RETURN_NONE;
        const index::VoxelGrid& grid = *report.grid;

        std::uint32_t max_points = 0;
        const auto& starts = grid.cell_starts;
        if (starts.size() >= 2) {
            max_points = starts[1] - starts[0];
            for (std::size_t j = 1; j + 1 < starts.size(); ++j)
                max_points = std::max<std::uint32_t>(max_points, starts[j + 1] - starts[j]);
        }
        const std::size_t cells = grid.num_cells();
        // Both counts rounded to f32 first and divided in f32, as the statistic is defined.
        const double mean =
            cells == 0 ? 0.0 : static_cast<double>(static_cast<float>(grid.points.size()) / static_cast<float>(cells));

        Ref stats = Ref::steal(PyDict_New());
        if (!stats) return nullptr;
        if (!insert_stat(stats.get(), "num_cells", PyLong_FromSize_t(cells)) ||
            !insert_stat(stats.get(), "max_points_per_cell", PyLong_FromUnsignedLong(max_points)) ||
            !insert_stat(stats.get(), "mean_points_per_cell", PyFloat_FromDouble(mean)))
            return nullptr;
        if (report.extra_key != nullptr &&
            !insert_stat(stats.get(), report.extra_key, PyLong_FromSize_t(report.extra_value)))
            return nullptr;
        return stats.release();
    });
}

Py_ssize_t engine_length(PyObject* self) {
    return binding::guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
        auto access = SharedAccess::acquire(self);
        if (!access) return -1;
        // An index holds fewer than 2^32 points, so the count fits.
        return static_cast<Py_ssize_t>(access->engine().backend.num_points());
    });
}

}  // namespace kesra
