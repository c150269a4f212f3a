// Access to an engine under its borrow flag: shared access for every member
// that only reads the engine, exclusive access for `__setstate__`. Acquiring
// never waits: a conflicting use is refused at once with the RuntimeError
// "Already mutably borrowed" (shared access while an exclusive holder exists)
// or "Already borrowed" (exclusive access while any holder exists).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/python.hpp"
#include "engine/engine.hpp"

namespace kesra {

inline constexpr std::uint32_t EXCLUSIVELY_BORROWED = 0xFFFFFFFF;

enum class AccessMode { Shared, Exclusive };

// Access of one mode for the guard's life.
template <AccessMode Mode>
class Access {
public:
    using EngineRef = std::conditional_t<Mode == AccessMode::Shared, const Engine&, Engine&>;

    // Takes the access, or sets the refusal's RuntimeError and gives nullopt.
    static std::optional<Access> acquire(PyObject* self) {
        auto* object = reinterpret_cast<EngineObject*>(self);
        std::atomic<std::uint32_t>& flag = object->borrow_flag;
        if constexpr (Mode == AccessMode::Shared) {
            std::uint32_t current = flag.load(std::memory_order_relaxed);
            do {
                if (current == EXCLUSIVELY_BORROWED) {
                    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                    return std::nullopt;
                }
            } while (!flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
        } else {
            std::uint32_t expected = 0;
            if (!flag.compare_exchange_strong(expected, EXCLUSIVELY_BORROWED, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return std::nullopt;
            }
        }
        return Access(object);
    }

    Access(Access&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() {
        if (object_ == nullptr) return;
        if constexpr (Mode == AccessMode::Shared) object_->borrow_flag.fetch_sub(1, std::memory_order_release);
        else object_->borrow_flag.store(0, std::memory_order_release);
    }

    EngineRef engine() const { return object_->engine; }

private:
    explicit Access(EngineObject* object) : object_(object) {}
    EngineObject* object_;
};

using SharedAccess = Access<AccessMode::Shared>;
using ExclusiveAccess = Access<AccessMode::Exclusive>;

}  // namespace kesra
