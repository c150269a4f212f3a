// WorkerPool: the per-call worker pool. A pool is made for one call: its
// threads are started at once, the calling thread runs the call's job as one of
// the pool's workers, and when the pool is dropped its threads are told to stop
// and are not waited for. Nothing of a pool outlives it but threads on their way
// out, which hold no lock the process needs, so a fork at any moment leaves a
// child that can make pools of its own.
//
// Every parallel step inside the job (platform/parallel.hpp) runs on the pool
// that its calling thread works for, so at most `size()` threads work on the
// call. An exception thrown by the job or on any worker reaches the caller of
// `run`. A pool of one worker starts no thread at all.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/pool_core.hpp"

namespace kesra::platform {

// Largest number of workers one pool may have.
inline constexpr std::size_t MAX_POOL_WORKERS = 255;

// Environment settings for the default pool size: the first counts when it holds
// an unsigned decimal integer (0 meaning the processor count); the older second
// one counts only when it holds a positive one.
//
// The pool reads no environment itself: a read of the C library's table races
// any thread that changes it meanwhile (the interpreter's os.environ, say), so
// the caller reads the settings where no writer can race it, before it hands
// work to other threads, and passes their texts (nullopt: unset) down.
inline constexpr const char* POOL_SIZE_SETTING = "KESRA_NUM_THREADS";
inline constexpr const char* LEGACY_POOL_SIZE_SETTING = "KESRA_NUM_CPUS";
// Environment setting for the minimum stack size of worker threads, in bytes.
inline constexpr const char* WORKER_STACK_SETTING = "KESRA_MIN_STACK";

// Parses an unsigned decimal integer: digits with an optional leading '+'. A
// value beyond a machine word is taken as the largest one.
std::optional<std::size_t> parse_unsigned_setting(std::string_view text);

// Number of processors this process may run on; 1 when it cannot be found.
std::size_t available_processors();

// The default pool size from the texts of the two settings and the processor
// count, before the cut at MAX_POOL_WORKERS.
std::size_t default_pool_size(std::optional<std::string_view> size_setting,
                              std::optional<std::string_view> legacy_setting);

// The size a pool asked for with `requested` workers gets: 0 means
// `default_size`; the result is cut to MAX_POOL_WORKERS.
std::size_t resolve_pool_size(std::size_t requested, std::size_t default_size);

// The stack size of a worker thread: the larger of the setting's value and the
// platform's default thread stack size.
std::size_t worker_stack_size(std::optional<std::string_view> stack_setting);

class WorkerPool {
public:
    // A pool of `workers` (1 to MAX_POOL_WORKERS): the thread that runs its job
    // and `workers` − 1 threads, all started here, at once, each with a stack of
    // at least `stack_size` bytes (worker_stack_size's value; below the
    // platform's default, the default). Throws std::runtime_error with the
    // pool's description of the error when it cannot be built; no thread of it
    // is left running then.
    explicit WorkerPool(std::size_t workers, std::size_t stack_size = 0);
    // Tells the started threads to stop; does not wait for them.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return core_->workers(); }

    // Runs `job` on the calling thread, which works for the pool meanwhile:
    // every parallel step of the job shares its work among the pool's threads
    // and the caller. Returns the job's result once it and every step it started
    // have finished, or rethrows what it or any worker threw.
    template <class Job>
    decltype(auto) run(Job&& job) {
        const Working working(core_.get());
        return std::forward<Job>(job)();
    }

private:
    // The calling thread works for `core` while this lives.
    class Working {
    public:
        explicit Working(detail::PoolCore* core) : previous_(detail::work_for(core)) {}
        ~Working() { detail::work_for(previous_); }
        Working(const Working&) = delete;
        Working& operator=(const Working&) = delete;

    private:
        detail::PoolCore* previous_;
    };

    std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace kesra::platform
