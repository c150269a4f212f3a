/*
 * Implements the Python class KesraNNSEngine around an `Engine`, whose `Backend` holds one of four
 * index kinds and dispatches each operation through `std::visit`. `engine_new` matches and
 * converts the arguments, and `Engine::build` then checks the radius, the shape and NaN rows while
 * attached before building the index as a detached pool job; the result is placement-constructed
 * into the instance. Each query method takes shared access through the borrow flag and holds it
 * until it returns. It then converts and checks its arguments, runs the driver detached with the
 * caller's thread count, and hands the result tables back as arrays. `engine_type` makes the class
 * object once per process and publishes it for every later caller.
 */
#include "engine.hpp"

#include <bit>
#include <new>
#include <utility>

#include "binding/pool_job.hpp"
#include "platform/parallel.hpp"
#include "binding/text.hpp"
#include "index/nan_rows.hpp"
#include "pickling.hpp"

namespace kesra {

using binding::ArrayView;
using binding::ErrorKind;
using binding::Ref;
using binding::Result;
using binding::Signature;
using binding::UserError;

// ---------------------------------------------------------------------------
// Backend

namespace {

// Builds "[" + each METHOD_NAMES entry in `quoted` form, joined by ", " + "]" for the
// unknown-method error; names a and b give ["a", "b"].
std::string method_list() {
    std::string names = "[";
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        if (i > 0) names += ", ";
        names += binding::quoted(METHOD_NAMES[i]);
    }
    return names + "]";
}

// The table that maps an index's point positions to the caller's row numbers.
std::span<const std::uint32_t> original_indices_of(const index::VoxelGrid& grid) { return grid.original_indices; }
std::span<const std::uint32_t> original_indices_of(const index::KdTree& tree) { return tree.original_indices; }
std::span<const std::uint32_t> original_indices_of(const index::HybridGrid& hybrid) {
    return hybrid.grid.original_indices;
}
// The graph has no table of its own and reports the one held by the grid inside its entry index.
std::span<const std::uint32_t> original_indices_of(const index::KnnGraph& graph) {
    return graph.entry_index.grid.original_indices;
}

// The voxel grid that `grid_stats` reports, if the kind has one, and the kind's
// extra statistics key.
struct GridReport {
    // Null for kinds without a grid (the k-d tree), which makes `grid_stats` return None.
    const index::VoxelGrid* grid = nullptr;
    // Null when the kind adds no extra key; `extra_value` is then unused.
    const char* extra_key = nullptr;
    std::size_t extra_value = 0;
};

// Voxel grids report themselves with no extra key, and k-d trees report nothing. Hybrids report
// their grid plus the number of set subtree roots. Graphs report their entry index's grid plus
// their degree.
GridReport grid_report(const Backend& backend) {
    struct Visitor {
        GridReport operator()(const index::VoxelGrid& grid) const { return {&grid}; }
        GridReport operator()(const index::KdTree&) const { return {}; }
        GridReport operator()(const index::HybridGrid& hybrid) const {
            std::size_t subtrees = 0;
            // The comparison adds 1 or 0, so roots {5, NO_SUBTREE, 9} give 2 subtrees.
            for (std::uint32_t root : hybrid.subtree_roots) subtrees += root != index::NO_SUBTREE;
            return {&hybrid.grid, "num_subtrees", subtrees};
        }
        GridReport operator()(const index::KnnGraph& graph) const {
            return {&graph.entry_index.grid, "graph_degree", graph.degree};
        }
    };
    return std::visit(Visitor{}, backend.index);
}

}  // namespace

// Tests `method` against METHOD_NAMES in variant order, so name i builds variant alternative i.
// Each kind takes only the parameters it uses: the k-d tree takes just the points, and the voxel
// grid ignores the threshold and the degree. An unknown name comes back as an error value rather
// than an exception.
Result<Backend> Backend::build(std::string_view method, const index::PointTable& points, float max_dist,
                               std::uint32_t cells_per_radius, std::size_t subtree_threshold,
                               std::size_t graph_degree) {
    if (method == METHOD_NAMES[0]) return Backend{index::VoxelGrid::build(points, max_dist, cells_per_radius)};
    if (method == METHOD_NAMES[1]) return Backend{index::KdTree::build(points)};
    if (method == METHOD_NAMES[2])
        return Backend{index::HybridGrid::build(points, max_dist, cells_per_radius, subtree_threshold)};
    if (method == METHOD_NAMES[3])
        return Backend{index::KnnGraph::build(points, max_dist, cells_per_radius, subtree_threshold, graph_degree)};
    // For example: unknown method "x"; expected one of [ …the quoted names… ].
    return UserError{ErrorKind::Value,
                     "unknown method " + binding::quoted(method) + "; expected one of " + method_list()};
}

// The generic lambda is instantiated once per kind, and it passes that kind's row table so the
// driver can turn index positions back into the caller's row numbers.
index::KnnTables Backend::find_neighbours(const index::PointTable& queries, std::size_t k, float max_dist,
                                          float epsilon, bool progress) const {
    return std::visit(
        [&](const auto& kind) {
            return index::find_neighbours(kind, original_indices_of(kind), queries, k, max_dist, epsilon, progress);
        },
        index);
}

// No row table is passed: the result holds one total per query row, not search-point numbers.
platform::Table<float> Backend::count_neighbours(const index::PointTable& queries, float max_dist,
                                                 std::optional<float> weight, bool progress) const {
    return std::visit(
        [&](const auto& kind) { return index::count_neighbours(kind, queries, max_dist, weight, progress); }, index);
}

// Hybrid and graph kinds count the points of the grid they hold.
std::size_t Backend::num_points() const {
    struct Visitor {
        std::size_t operator()(const index::VoxelGrid& grid) const { return grid.points.size(); }
        std::size_t operator()(const index::KdTree& tree) const { return tree.points.size(); }
        std::size_t operator()(const index::HybridGrid& hybrid) const { return hybrid.grid.points.size(); }
        std::size_t operator()(const index::KnnGraph& graph) const { return graph.entry_index.grid.points.size(); }
    };
    return std::visit(Visitor{}, index);
}

// ---------------------------------------------------------------------------
// Construction

std::optional<UserError> _check_three_columns(const char* name, const ArrayView& array) {
    // Only exactly two dimensions with 3 columns pass; (0, 3) passes, while (5, 2) and (3,) fail
    // with their shape text in the message.
    if (array.ndim() == 2 && array.length(1) == 3) return std::nullopt;
    return UserError{ErrorKind::Value, std::string(name) + " must have shape (N, 3), got " + array.shape_text()};
}

namespace {

// "{name} row {r} has a NaN coordinate" for the first such row of a table that
// passed the shape check. Runs attached, before any pool is made: a NaN search
// point would spoil the answers of its finite neighbours, and a NaN query has
// no meaningful answer.
std::optional<UserError> check_no_nan(const char* name, const ArrayView& array) {
    // Only the first NaN row is named, for example "query_points row 7 has a NaN coordinate".
    const std::optional<std::size_t> row = index::first_nan_row(array.point_table());
    if (!row) return std::nullopt;
    return UserError{ErrorKind::Value, std::string(name) + " row " + std::to_string(*row) + " has a NaN coordinate"};
}

// The most workers the construction of a `method` index over `rows` points can
// keep busy: its parallel steps come in items of about this many points (the
// graph's row tasks; the k-d tree's halves, forked down to runs of fewer than
// PARALLEL_BUILD_MIN; the grids' blocks of cell keys and of the sort).
std::size_t construction_items(std::string_view method, std::size_t rows) {
    // The graph splits into BUILD_CHUNK_ROWS rows and the k-d tree into PARALLEL_BUILD_MIN; the
    // voxel and hybrid kinds, and unknown names, use MAP_BLOCK.
    const std::size_t grain = method == METHOD_NAMES[3]   ? index::BUILD_CHUNK_ROWS
                              : method == METHOD_NAMES[1] ? index::PARALLEL_BUILD_MIN
                                                          : platform::MAP_BLOCK;
    // Rounds up, so 1000 rows with a grain of 256 give 4 items, and 0 rows give 0.
    return (rows + grain - 1) / grain;
}

// Finite and greater than zero, judged on the bits: +0 < bits < +inf.
bool is_positive_finite(float value) {
    // Positive floats order like their bit patterns. Any set sign bit (negatives, -0) gives at
    // least 0x80000000 and fails, and NaNs lie above +inf. Subnormals pass, while 1.0f
    // (0x3F800000) passes and -1.0f fails.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return bits != 0 && bits < 0x7F800000u;
}

}  // namespace

// The three checks run attached in this order, so the first failing one is reported and no pool is
// made for bad input.
Result<Engine> Engine::build(const ArrayView& search_points, float max_dist, std::string method,
                             std::uint32_t cells_per_radius, std::size_t subtree_threshold, std::size_t graph_degree) {
    // `plain_decimal` shows the rejected value, for example "got -0.5", "got inf" or "got NaN".
    if (!is_positive_finite(max_dist))
        return UserError{ErrorKind::Value,
                         "max_dist must be a positive finite number, got " + binding::plain_decimal(max_dist)};
    if (auto shape_error = _check_three_columns("search_points", search_points)) return *shape_error;
    if (auto nan_error = check_no_nan("search_points", search_points)) return *nan_error;
    const index::PointTable points = search_points.point_table();
    // Thread count 0 asks for the default pool size; the item count limits how many workers the
    // build can use.
    Result<Backend> built = binding::run_detached(
        0,
        [&] { return Backend::build(method, points, max_dist, cells_per_radius, subtree_threshold, graph_degree); },
        construction_items(method, points.rows));
    // An unknown method is the only error `Backend::build` returns here; it is passed on
    // unchanged.
    if (auto* error = std::get_if<UserError>(&built)) return std::move(*error);
    // The method string and the build parameters are kept as given, so the `method` getter returns
    // the accepted name.
    return Engine{std::move(std::get<Backend>(built)), max_dist, std::move(method), cells_per_radius,
                  subtree_threshold, graph_degree};
}

// ---------------------------------------------------------------------------
// Access

std::optional<SharedAccess> SharedAccess::acquire(PyObject* self) {
    // On failure `compare_exchange_weak` reloads `current`, so the exclusive check runs again on
    // every retry, and spurious failures just loop. The acquire ordering pairs with the release in
    // both guards' destructors.
    auto* object = reinterpret_cast<EngineObject*>(self);
    std::uint32_t current = object->borrow_flag.load(std::memory_order_relaxed);
    do {
        if (current == EXCLUSIVELY_BORROWED) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return std::nullopt;
        }
    } while (!object->borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed));
    return SharedAccess(object);
}

// Succeeds only from the free state 0, so any shared or exclusive holder makes it fail. It is a
// single strong attempt because there is no retry loop.
std::optional<ExclusiveAccess> ExclusiveAccess::acquire(PyObject* self) {
    auto* object = reinterpret_cast<EngineObject*>(self);
    std::uint32_t expected = 0;
    if (!object->borrow_flag.compare_exchange_strong(expected, EXCLUSIVELY_BORROWED, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return std::nullopt;
    }
    return ExclusiveAccess(object);
}

// ---------------------------------------------------------------------------
// Members

namespace {

// The order fixes each argument's slot in `given`; the count of 2 matches the leading parameters
// that CLASS_DOC lists without defaults.
constexpr const char* NEW_PARAMETERS[] = {"search_points",    "max_dist",          "method",
                                          "cells_per_radius", "subtree_threshold", "graph_degree"};
constexpr Signature NEW_SIGNATURE{"KesraNNSEngine.__new__()", NEW_PARAMETERS, 2};

constexpr const char* FIND_PARAMETERS[] = {"query_points", "num_neighbours", "num_threads", "epsilon", "progress"};
constexpr Signature FIND_SIGNATURE{"KesraNNSEngine.find_neighbours()", FIND_PARAMETERS, 2};

constexpr const char* COUNT_PARAMETERS[] = {"query_points", "num_threads", "distance_weight_factor", "progress"};
constexpr Signature COUNT_SIGNATURE{"KesraNNSEngine.count_neighbours()", COUNT_PARAMETERS, 1};

// The work items of a query over `rows` rows: the most workers it can keep busy.
std::size_t query_items(std::size_t rows) { return (rows + index::QUERY_CHUNK_ROWS - 1) / index::QUERY_CHUNK_ROWS; }

// Converts argument `value` with `convert` unless it is absent (then `out`
// keeps its default); a failure carries the parameter note.
template <class T, class Convert>
bool convert_if_given(const char* parameter, PyObject* value, T& out, Convert convert) {
    // A null slot means `match_arguments` found no argument, and the caller's default stands.
    if (value == nullptr) return true;
    return binding::convert_argument(parameter, [&] { return convert(value, out); });
}

// Arguments are converted in an inner scope, so the array view and its hold are gone before the
// instance is allocated or an error is raised.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* given[6] = {};
        if (!binding::match_arguments(NEW_SIGNATURE, args, kwargs, given)) return nullptr;
        // nullopt: a conversion failed and its Python error is set.
        std::optional<Result<Engine>> built = [&]() -> std::optional<Result<Engine>> {
            // The array's reference and hold end with this scope, on every path.
            ArrayView points;
            float max_dist = 0.0f;
            // These defaults match the text signature in CLASS_DOC.
            std::string method = "voxel";
            std::uint32_t cells_per_radius = 1;
            std::size_t subtree_threshold = 64;
            std::size_t graph_degree = 16;
            // The conversions short-circuit in parameter order, so only the first failure's error
            // is set.
            if (!convert_if_given("search_points", given[0], points, ArrayView::accept_float32_table) ||
                !convert_if_given("max_dist", given[1], max_dist, binding::to_f32) ||
                !convert_if_given("method", given[2], method, binding::to_text) ||
                !convert_if_given("cells_per_radius", given[3], cells_per_radius, binding::to_u32) ||
                !convert_if_given("subtree_threshold", given[4], subtree_threshold, binding::to_size) ||
                !convert_if_given("graph_degree", given[5], graph_degree, binding::to_size))
                return std::nullopt;
            return Engine::build(points, max_dist, std::move(method), cells_per_radius, subtree_threshold,
                                 graph_degree);
        }();
        if (!built) return nullptr;
        if (auto* error = std::get_if<UserError>(&*built)) {
            binding::raise(*error);
            return nullptr;
        }
        // Allocation happens only after a successful build, so no instance exists half-made.
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;  // the engine is dropped with `built`
        auto* object = reinterpret_cast<EngineObject*>(self);
        // `tp_alloc` returns raw memory, so both members are constructed in place, and
        // `engine_dealloc` destroys them explicitly.
        new (&object->engine) Engine(std::move(std::get<Engine>(*built)));
        new (&object->borrow_flag) std::atomic<std::uint32_t>(0);
        return self;
    });
}

// Heap-type instances hold a reference to their type, so the type is released last, after the
// memory is freed through the type's own free slot.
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

// The shared guard is taken before the conversions and lives until return, which covers the
// detached query.
PyObject* engine_find_neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* given[5] = {};
        if (!binding::match_arguments(FIND_SIGNATURE, args, nargs, kwnames, given)) return nullptr;
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const Engine& engine = access->engine();

        ArrayView queries;
        std::size_t num_neighbours = 0;
        std::size_t num_threads = 0;
        float epsilon = 0.0f;
        bool progress = false;
        if (!convert_if_given("query_points", given[0], queries, ArrayView::accept_float32_table) ||
            !convert_if_given("num_neighbours", given[1], num_neighbours, binding::to_size) ||
            !convert_if_given("num_threads", given[2], num_threads, binding::to_size) ||
            !convert_if_given("epsilon", given[3], epsilon, binding::to_f32) ||
            !convert_if_given("progress", given[4], progress, binding::to_bool))
            return nullptr;
        if (auto shape_error = _check_three_columns("query_points", queries)) {
            binding::raise(*shape_error);
            return nullptr;
        }
        if (auto nan_error = check_no_nan("query_points", queries)) {
            binding::raise(*nan_error);
            return nullptr;
        }
        const index::PointTable table = queries.point_table();
        // Result tables that no array could describe are refused as the allocation
        // failure they would be, before any work is done.
        const std::size_t rows = table.rows > 0 ? table.rows : 1;
        // Refuses when rows × num_neighbours × sizeof(float) would exceed PY_SSIZE_T_MAX. The
        // check divides rather than multiplies so the product cannot overflow. Zero rows count as
        // 1, which also avoids dividing by zero. On 64-bit with 1,000,000 rows the limit is
        // 2,305,843,009,213.
        if (num_neighbours > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(float) / rows) {
            const std::string text = "num_neighbours " + std::to_string(num_neighbours) + ": result tables of " +
                                     std::to_string(table.rows) + " × " + std::to_string(num_neighbours) +
                                     " entries cannot be allocated";
            PyErr_SetString(PyExc_MemoryError, text.c_str());
            return nullptr;
        }
        // `num_threads` as given (0 is the default size); the item count limits how many workers
        // the query can use.
        index::KnnTables tables = binding::run_detached(
            num_threads,
            [&] { return engine.backend.find_neighbours(table, num_neighbours, engine.max_dist, epsilon, progress); },
            query_items(table.rows));
        Ref indices = Ref::steal(binding::hand_over_2d(std::move(tables.indices)));
        Ref distances = Ref::steal(binding::hand_over_2d(std::move(tables.distances)));
        // The tuple takes its own references, and both `Ref`s drop theirs on return; the result is
        // (indices, distances).
        return PyTuple_Pack(2, indices.get(), distances.get());
    });
}

// Same flow as find, except that the weight is checked before the shape, so a negative weight is
// reported first.
PyObject* engine_count_neighbours(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* given[4] = {};
        if (!binding::match_arguments(COUNT_SIGNATURE, args, nargs, kwnames, given)) return nullptr;
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const Engine& engine = access->engine();

        ArrayView queries;
        std::size_t num_threads = 0;
        std::optional<float> weight;
        bool progress = false;
        if (!convert_if_given("query_points", given[0], queries, ArrayView::accept_float32_table) ||
            !convert_if_given("num_threads", given[1], num_threads, binding::to_size) ||
            !convert_if_given("distance_weight_factor", given[2], weight, binding::to_optional_f32) ||
            !convert_if_given("progress", given[3], progress, binding::to_bool))
            return nullptr;
        // An ordered comparison: -0.0 and NaN pass.
        if (weight && *weight < 0.0f) {
            PyErr_SetString(PyExc_ValueError, "distance_weight_factor must be non-negative");
            return nullptr;
        }
        if (auto shape_error = _check_three_columns("query_points", queries)) {
            binding::raise(*shape_error);
            return nullptr;
        }
        if (auto nan_error = check_no_nan("query_points", queries)) {
            binding::raise(*nan_error);
            return nullptr;
        }
        const index::PointTable table = queries.point_table();
        platform::Table<float> totals = binding::run_detached(
            num_threads, [&] { return engine.backend.count_neighbours(table, engine.max_dist, weight, progress); },
            query_items(table.rows));
        return binding::hand_over_1d(std::move(totals));
    });
}

// Even this read takes shared access, so it raises RuntimeError while exclusive access is held.
PyObject* engine_get_method(PyObject* self, void*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const std::string& method = access->engine().method;
        return PyUnicode_DecodeUTF8(method.data(), static_cast<Py_ssize_t>(method.size()), "strict");
    });
}

// Inserts key → value (a new reference, consumed); false with an error set.
bool insert_stat(PyObject* dict, const char* key, PyObject* value) {
    // The reference is consumed on every path. A null value (its creation failed, error already
    // set) gives false without touching the dict.
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* engine_grid_stats(PyObject* self, PyObject*) {
    return binding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto access = SharedAccess::acquire(self);
        if (!access) return nullptr;
        const GridReport report = grid_report(access->engine().backend);
        if (report.grid == nullptr) Py_RETURN_NONE;
        const index::VoxelGrid& grid = *report.grid;

        // `cell_starts` holds offsets, one more than the cells. Starts {0, 3, 3, 7} give counts 3,
        // 0 and 4, so the max is 4, and fewer than 2 entries leave 0.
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
        // Only hybrid (`num_subtrees`) and graph (`graph_degree`) reports add a fourth key.
        if (report.extra_key != nullptr &&
            !insert_stat(stats.get(), report.extra_key, PyLong_FromSize_t(report.extra_value)))
            return nullptr;
        // Ownership of the dict passes to the caller.
        return stats.release();
    });
}

// Returning -1 with an error set is the length protocol's failure signal; a length of 0 also makes
// the instance false.
Py_ssize_t engine_length(PyObject* self) {
    return binding::guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
        auto access = SharedAccess::acquire(self);
        if (!access) return -1;
        // An index holds fewer than 2^32 points, so the count fits.
        return static_cast<Py_ssize_t>(access->engine().backend.num_points());
    });
}

// ---------------------------------------------------------------------------
// The type

constexpr const char CLASS_DOC[] =
    "KesraNNSEngine(search_points, max_dist, method=\"voxel\", cells_per_radius=1, subtree_threshold=64, "
    "graph_degree=16)\n--\n\n"
    "The native engine behind `kesra.nns.KesraNNS`: a radius-limited nearest-neighbour index over a 3-D point "
    "cloud.";

// Each docstring starts with a signature, then "--" and a blank line, which CPython exposes as
// __text_signature__, with $self marking the bound argument.
constexpr const char GRID_STATS_DOC[] =
    "grid_stats($self)\n--\n\n"
    "Statistics about the voxel grid's occupancy, for choosing between methods\n\n"
    "Returns:\n"
    "    Dict with `num_cells`, `max_points_per_cell` and `mean_points_per_cell`\n"
    "    (plus `num_subtrees` for the hybrid method), or None for methods that\n"
    "    don't use a grid";

constexpr const char FIND_DOC[] =
    "find_neighbours($self, query_points, num_neighbours, num_threads=0, epsilon=0.0, progress=False)\n--\n\n"
    "Find neighbours of query points within search points\n\n"
    "Args:\n"
    "    query_points: Points to search for neighbours of (Q, 3)\n"
    "    num_neighbours: Maximum number of neighbours to search for\n"
    "    num_threads: Number of parallel threads to use for this call. `0` uses\n"
    "        the worker pool's default size (all available processors)\n"
    "    epsilon: Once `num_neighbours` neighbours closer than this have been found,\n"
    "        the search for that query point stops early\n"
    "    progress: Show a progress bar over query points\n\n"
    "Returns:\n"
    "    Indices of neighbouring points for each query point (Q, num_neighbours), -1 padded\n"
    "    Distance from query point to each neighbour (Q, num_neighbours), -1 padded";

constexpr const char COUNT_DOC[] =
    "count_neighbours($self, query_points, num_threads=0, distance_weight_factor=None, progress=False)\n--\n\n"
    "Count how many neighbours exist within the search radius of each query point,\n"
    "optionally weighting each neighbour's contribution by its distance\n\n"
    "Args:\n"
    "    query_points: Points to search for neighbours of (Q, 3)\n"
    "    num_threads: Number of parallel threads to use for this call. `0` uses\n"
    "        the worker pool's default size (all available processors)\n"
    "    distance_weight_factor: None counts the neighbours exactly. A value p, which\n"
    "        must be non-negative, makes each neighbour within the search radius\n"
    "        contribute (1 - distance / search_radius) raised to the power p instead,\n"
    "        from 1 at zero distance down to 0 at the search radius\n"
    "    progress: Show a progress bar over query points\n\n"
    "Returns:\n"
    "    Number of neighbours (or distance-weighted sum) within radius for each query\n"
    "    point (Q,)";

constexpr const char GETSTATE_DOC[] =
    "__getstate__($self)\n--\n\nImplement serialisation (pickling) for KesraNNS objects";
constexpr const char SETSTATE_DOC[] =
    "__setstate__($self, state)\n--\n\nImplement deserialisation (unpickling) for KesraNNS objects";
constexpr const char GETNEWARGS_DOC[] =
    "__getnewargs__($self)\n--\n\n"
    "Arguments pickle passes to `__new__` before `__setstate__` restores the real\n"
    "state. An empty pointcloud keeps that placeholder construction trivial";

// Casting through a plain function pointer lets no-argument and fastcall functions share
// PyMethodDef's slot; each entry's flags tell CPython the real signature.
template <class F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The setter is null, so assigning `method` raises instead of changing it.
PyGetSetDef ENGINE_GETSET[] = {
    {"method", engine_get_method, nullptr, "Search method this engine was built with", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The all-null entry ends the table, as CPython requires.
PyMethodDef ENGINE_METHODS[] = {
    {"grid_stats", as_cfunction(engine_grid_stats), METH_NOARGS, GRID_STATS_DOC},
    {"find_neighbours", as_cfunction(engine_find_neighbours), METH_FASTCALL | METH_KEYWORDS, FIND_DOC},
    {"count_neighbours", as_cfunction(engine_count_neighbours), METH_FASTCALL | METH_KEYWORDS, COUNT_DOC},
    {"__setstate__", as_cfunction(engine_setstate), METH_FASTCALL | METH_KEYWORDS, SETSTATE_DOC},
    {"__getstate__", as_cfunction(engine_getstate), METH_NOARGS, GETSTATE_DOC},
    {"__getnewargs__", as_cfunction(engine_getnewargs), METH_NOARGS, GETNEWARGS_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ENGINE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},            // text signature, then the class description
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},      // __new__: argument work and the build
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},  // drops the engine, then the type reference
    {Py_tp_getset, ENGINE_GETSET},                         // the read-only `method`
    {Py_tp_methods, ENGINE_METHODS},                       // queries, statistics, pickling
    {Py_mp_length, reinterpret_cast<void*>(engine_length)},    // len() and truth value
    {0, nullptr},
};

// Default flags only: not a base type, no garbage-collector support, no instance
// dict, no weak references; the type object stays mutable.
PyType_Spec ENGINE_SPEC = {
    "kesra.KesraNNSEngine",
    static_cast<int>(sizeof(EngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    ENGINE_SLOTS,
};

}  // namespace

PyObject* engine_type() {
    // Made without a lock held across the interpreter: threads that find none
    // each make one, the first finished is published, the others are dropped.
    static std::atomic<PyObject*> published{nullptr};
    // The published object is never released, so callers get a borrowed reference that stays
    // valid.
    if (PyObject* type = published.load(std::memory_order_acquire)) return type;
    PyObject* made = PyType_FromSpec(&ENGINE_SPEC);
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    // acq_rel makes the winner's fully made type visible to threads that load it with acquire. A
    // loser drops its own copy and returns the winner's.
    if (!published.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

}  // namespace kesra
