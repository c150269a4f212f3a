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

#include "binding/python.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace kesra::binding {

// A new pool of `n` workers (0: the default size; cut to 255), and of no more
// than `useful` workers, the most that the call's work can keep busy. All its
// workers are started here. Memory for the pool's tables or its threads that
// cannot be had is the MemoryError "memory for a worker pool of {size} threads
// cannot be allocated", like every allocation of the call; any other failure (a
// thread the system refuses to start) is an internal failure naming the worker
// pool and the pool's error.
inline platform::WorkerPool _build_thread_pool(std::size_t n,
                                               std::size_t useful = std::numeric_limits<std::size_t>::max()) {
    std::size_t size = platform::resolve_pool_size(n);
    if (useful < size) size = useful > 0 ? useful : 1;
    try {
        return platform::WorkerPool(size);
    } catch (const std::bad_alloc&) {
        throw SizeFailure(SizeFailure::Kind::Memory, "memory for a worker pool of " + std::to_string(size) +
                                                         (size == 1 ? " thread" : " threads") + " cannot be allocated");
    } catch (const std::exception& error) {
        internal_failure(std::string("building the worker pool failed: ") + error.what());
    }
}

// Detaches, builds the pool, runs `job` on it and waits, drops the pool and
// re-attaches, on every path; then returns the job's result or rethrows what the
// pool build or the job threw. `job` must not touch any Python object: failures
// it reports to the user travel in its result, as values. `useful` as for
// `_build_thread_pool`.
template <class Job>
auto run_detached(std::size_t n, Job&& job, std::size_t useful = std::numeric_limits<std::size_t>::max()) {
    using Value = decltype(job());
    std::optional<Value> result;
    std::exception_ptr failure;
    PyThreadState* thread = PyEval_SaveThread();
    try {
        platform::WorkerPool pool = _build_thread_pool(n, useful);
        result.emplace(pool.run(std::forward<Job>(job)));
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace kesra::binding
