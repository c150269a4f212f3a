// WorkerPool: the per-call worker pool. A pool is made for one call, runs one job
// while the calling thread blocks, and is dropped when the call ends.
//
// It is a tbb::task_arena with the call's worker count. Every parallel step
// inside the job (tbb::parallel_for, parallel_invoke, parallel_sort) runs in that
// arena, so at most `size()` threads work on the call. Exceptions thrown by the
// job or on any worker reach the caller of `run`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <oneapi/tbb/task_arena.h>

namespace kesra::platform {

// Largest number of workers one pool may have.
inline constexpr std::size_t MAX_POOL_WORKERS = 255;

// Environment settings for the default pool size: the first counts when it holds
// an unsigned decimal integer (0 meaning the processor count); the older second
// one counts only when it holds a positive one.
inline constexpr const char* POOL_SIZE_SETTING = "KESRA_NUM_THREADS";
inline constexpr const char* LEGACY_POOL_SIZE_SETTING = "KESRA_NUM_CPUS";
// Environment setting for the minimum stack size of worker threads, in bytes.
inline constexpr const char* WORKER_STACK_SETTING = "KESRA_MIN_STACK";

// Parses an unsigned decimal integer: digits with an optional leading '+'.
std::optional<std::size_t> parse_unsigned_setting(std::string_view text);

// Number of processors this process may run on; 1 when it cannot be found.
std::size_t available_processors();

// The default pool size from the two settings and the processor count, before
// the cut at MAX_POOL_WORKERS.
std::size_t default_pool_size();

// The size a pool asked for with `requested` workers gets: 0 means the default
// size; the result is cut to MAX_POOL_WORKERS.
std::size_t resolve_pool_size(std::size_t requested);

class WorkerPool {
public:
    // Starts a pool of exactly `workers` threads (1 to MAX_POOL_WORKERS).
    // Throws std::runtime_error with the pool's description when it cannot be built.
    explicit WorkerPool(std::size_t workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return size_; }

    // Runs `job` inside the pool and returns its result once it and every
    // parallel step it started have finished.
    template <class Job>
    decltype(auto) run(Job&& job) {
        return arena_->execute(std::forward<Job>(job));
    }

private:
    std::size_t size_;
    std::unique_ptr<tbb::task_arena> arena_;
};

}  // namespace kesra::platform
