// The engine that a KesraNNSEngine instance owns: `Backend` (the built index,
// of any kind of the table in index/kinds.hpp), the radius and the settings,
// and the instance layout with its borrow flag. Construction's checks live here
// too; the members, pickling and the type object have files of their own.
//
// Every operation on the index dispatches over the kind in one place, in
// the index core (index/kinds.hpp), or, for the statistics, in members.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "binding/arguments.hpp"
#include "binding/arrays.hpp"
#include "binding/convert.hpp"
#include "binding/failure.hpp"
#include "binding/python.hpp"
#include "index/drivers.hpp"
#include "index/index_settings.hpp"
#include "index/kinds.hpp"

namespace kesra {

// The method names in variant order.
inline constexpr std::array<std::string_view, 4> METHOD_NAMES = index::KIND_NAMES;

// The engine's index, of any kind of the table in index/kinds.hpp; its variant
// number is what the engine record stores.
struct Backend {
    using Index = index::AnyIndex;
    Index index;

    // Builds the kind named `method` (compared byte for byte with the kind
    // table's names) over `points`; an unknown name is a ValueError value, and
    // so is a point that is not finite in the index's own copy of them (the
    // caller's table changed after its scan), as `check_finite` words it. Runs
    // on the current worker pool with the interpreter detached.
    static Expected<Backend> build(std::string_view method, const index::PointTable& points,
                                          const index::IndexSettings& settings);

    // The query drivers for this kind, on the current worker pool. A query row
    // that is not finite where the search reads it (the caller's table changed
    // after its scan) is the ValueError that `check_finite` would give for it.
    // `progress`: whether a bar is drawn.
    Expected<index::KnnTables> find_neighbours(const index::PointTable& queries, std::size_t k, float max_dist,
                                               float epsilon, bool progress) const;
    Expected<platform::Table<float>> count_neighbours(const index::PointTable& queries, float max_dist,
                                                      std::optional<float> weight, bool progress) const;

    std::uint32_t variant_number() const { return static_cast<std::uint32_t>(index.index()); }
    // The number of search points the index holds.
    std::size_t num_points() const;
};

// The native part of an instance; fields in the order of the engine record.
struct Engine {
    Backend backend;
    float max_dist = 0.0f;
    index::EngineSettings settings;

    // The constructor's work: radius check, shape check, point count check,
    // finiteness check, method name, then the build as a detached pool job on
    // a default-size pool.
    // Attached on entry and on return.
    static Expected<Engine> build(const binding::ArrayView& search_points, float max_dist,
                                         index::EngineSettings settings);
};

// An instance: the object header, the engine, the borrow flag.
struct EngineObject {
    PyObject_HEAD
    Engine engine;
    // 0 free; 1 … 0xFFFFFFFE shared holders; 0xFFFFFFFF one exclusive holder.
    std::atomic<std::uint32_t> borrow_flag;
};

// "{name} must have shape (N, 3), got {shape}" unless the array has two
// dimensions and 3 columns.
Expected<void> _check_three_columns(const char* name, const binding::ArrayView& array);

// "search_points has {rows} rows; an index holds at most {max_points} points"
// unless rows ≤ max_points, the limit of the kind being built (of every kind
// for a name that is not a kind's).
Expected<void> check_point_count(std::size_t rows, std::size_t max_points);

// For the first row r of a table that passed the shape check and holds a
// coordinate that is not finite: "{name} row {r} has a NaN coordinate" when
// the row holds a NaN, "{name} row {r} has an infinite coordinate" otherwise.
// Runs attached, before any pool is made: a NaN search point would spoil the
// answers of its finite neighbours, and no distance to an infinite point
// means anything (the kinds would disagree on which infinite points lie
// within the radius of an infinite query).
Expected<void> check_finite(const char* name, const binding::ArrayView& array);

// The refusal of `check_finite` for a row found not finite.
Error non_finite_error(const char* name, const index::NonFiniteRow& found);

}  // namespace kesra
