// KesraNNSEngine: the engine class as the interpreter sees it, the engine it
// owns, and the pieces every engine member shares: `Backend` (the built index as
// one of four kinds) with its dispatch, the borrow flag with its two kinds of
// access, and the type object.
//
// Every operation on the index selects its code by the `Backend` variant, and each
// operation does so in exactly one `std::visit`.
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
#include "index/any_index.hpp"
#include "index/drivers.hpp"

namespace kesra {

// The method names in variant order.
inline constexpr std::array<std::string_view, 4> METHOD_NAMES = index::KIND_NAMES;

// The engine's index. The variant number (0 voxel, 1 k-d tree, 2 hybrid,
// 3 graph) is what the engine record stores.
struct Backend {
    using Index = index::AnyIndex;
    Index index;

    // Builds the index named by `method` (compared byte for byte with
    // METHOD_NAMES) over `points`; an unknown name is a ValueError value. Runs on
    // the current worker pool with the interpreter detached.
    static binding::Result<Backend> build(std::string_view method, const index::PointTable& points, float max_dist,
                                          std::uint32_t cells_per_radius, std::size_t subtree_threshold,
                                          std::size_t graph_degree);

    // The query drivers for this kind, on the current worker pool.
    index::KnnTables find_neighbours(const index::PointTable& queries, std::size_t k, float max_dist, float epsilon,
                                     bool progress) const;
    platform::Table<float> count_neighbours(const index::PointTable& queries, float max_dist,
                                            std::optional<float> weight, bool progress) const;

    std::uint32_t variant_number() const { return static_cast<std::uint32_t>(index.index()); }
    // The number of search points the index holds.
    std::size_t num_points() const;
};

// The native part of an instance; fields in the order of the engine record.
struct Engine {
    Backend backend;
    float max_dist = 0.0f;
    std::string method;
    std::uint32_t cells_per_radius = 1;
    std::size_t subtree_threshold = 64;
    std::size_t graph_degree = 16;

    // `KesraNNSEngine::new`: radius check, shape check, then the build as a detached
    // pool job on a default-size pool. Attached on entry and on return.
    static binding::Result<Engine> build(const binding::ArrayView& search_points, float max_dist, std::string method,
                                         std::uint32_t cells_per_radius, std::size_t subtree_threshold,
                                         std::size_t graph_degree);
};

// An instance: the object header, the engine, the borrow flag.
struct EngineObject {
    PyObject_HEAD
    Engine engine;
    // 0 free; 1 … 0xFFFFFFFE shared holders; 0xFFFFFFFF one exclusive holder.
    std::atomic<std::uint32_t> borrow_flag;
};

inline constexpr std::uint32_t EXCLUSIVELY_BORROWED = 0xFFFFFFFF;

// Shared access for the guard's life; `acquire` refuses at once (RuntimeError
// "Already mutably borrowed") while exclusive access is held.
class SharedAccess {
public:
    static std::optional<SharedAccess> acquire(PyObject* self);
    SharedAccess(SharedAccess&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    ~SharedAccess() {
        if (object_ != nullptr) object_->borrow_flag.fetch_sub(1, std::memory_order_release);
    }
    const Engine& engine() const { return object_->engine; }

private:
    explicit SharedAccess(EngineObject* object) : object_(object) {}
    EngineObject* object_;
};

// Exclusive access for the guard's life; `acquire` refuses at once (RuntimeError
// "Already borrowed") while any other access is held.
class ExclusiveAccess {
public:
    static std::optional<ExclusiveAccess> acquire(PyObject* self);
    ExclusiveAccess(ExclusiveAccess&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    ~ExclusiveAccess() {
        if (object_ != nullptr) object_->borrow_flag.store(0, std::memory_order_release);
    }
    Engine& engine() const { return object_->engine; }

private:
    explicit ExclusiveAccess(EngineObject* object) : object_(object) {}
    EngineObject* object_;
};

// "{name} must have shape (N, 3), got {shape}" unless the array has two
// dimensions and 3 columns.
std::optional<binding::UserError> _check_three_columns(const char* name, const binding::ArrayView& array);

// The class object, made on the first call in the process and shared afterwards
// (a borrowed reference); nullptr with a Python error set when it cannot be made.
PyObject* engine_type();

}  // namespace kesra
