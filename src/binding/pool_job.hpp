// The detached pool job: long work runs on a worker pool made for one call, with
// the calling thread detached from the interpreter for the pool's whole life.
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binding/environment.hpp"
#include "binding/python.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace kesra::binding {

// The size and worker stack of a call's pool.
struct PoolPlan {
    std::size_t size = 1;
    std::size_t stack = 0;  // bytes; 0: the platform's default
};

// The pool of `n` workers (0: the default size from the environment; cut to
// 255), and of no more than `useful` workers, the most that the call's work can
// keep busy. Reads the environment settings that decide it, and only those: the
// size settings when `n` is 0 and the work could keep more than one worker
// busy, the stack setting when the pool will start threads. The calling thread
// must be attached to the interpreter.
inline PoolPlan plan_pool(std::size_t n, std::size_t useful) {
    if (useful <= 1) return {};
    const std::size_t default_size =
        n != 0 ? 0
               : platform::default_pool_size(read_setting(platform::POOL_SIZE_SETTING),
                                             read_setting(platform::LEGACY_POOL_SIZE_SETTING));
    std::size_t size = platform::resolve_pool_size(n, default_size);
    if (useful < size) size = useful;
    if (size <= 1) return {size, 0};
    return {size, platform::worker_stack_size(read_setting(platform::WORKER_STACK_SETTING))};
}

// A new pool as `plan` says, all its workers started here. Memory for the pool's
// tables or its threads that cannot be had is the MemoryError "memory for a
// worker pool of {size} threads cannot be allocated", like every allocation of
// the call; any other failure (a thread the system refuses to start) is an
// internal failure naming the worker pool and the pool's error.
inline platform::WorkerPool _build_thread_pool(const PoolPlan& plan) {
    try {
        return platform::WorkerPool(plan.size, plan.stack);
    } catch (const std::bad_alloc&) {
        throw SizeFailure(SizeFailure::Kind::Memory, "memory for a worker pool of " + std::to_string(plan.size) +
                                                         (plan.size == 1 ? " thread" : " threads") +
                                                         " cannot be allocated");
    } catch (const std::exception& error) {
        internal_failure(std::string("building the worker pool failed: ") + error.what());
    }
}

// Reads the call's environment settings (the pool's, and the backtrace setting
// for failures while detached), then detaches, builds the pool, runs `job` on it
// and waits, drops the pool and re-attaches, on every path; then returns the
// job's result or rethrows what the pool build or the job threw. `job` must not
// touch any Python object, nor read the environment: failures it reports to the
// user travel in its result, as values. `n` and `useful` as for `plan_pool`.
template <class Job>
auto run_detached(std::size_t n, Job&& job, std::size_t useful = std::numeric_limits<std::size_t>::max()) {
    using Value = decltype(job());
    const PoolPlan plan = plan_pool(n, useful);
    refresh_backtrace_setting();
    std::optional<Value> result;
    std::exception_ptr failure;
    PyThreadState* thread = PyEval_SaveThread();
    try {
        platform::WorkerPool pool = _build_thread_pool(plan);
        result.emplace(pool.run(std::forward<Job>(job)));
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace kesra::binding
