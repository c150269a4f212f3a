// PoolCore: the shared state of one worker pool, and the task that its threads
// exchange. The parallel algorithms (platform/parallel.hpp) and WorkerPool
// (platform/pool.hpp) are built on it; nothing else uses it directly.
//
// A task lives on the stack of the thread that handed it out and must be joined
// (taken back, joined or waited for) before that frame ends. Tasks wait in one
// queue; a thread that waits for a task it handed out runs queued tasks
// meanwhile, so a recursive fork-join never blocks all threads at once. Every
// field of the queue is guarded by one mutex; a task's `done` flag is written
// under it too, and a finished task is not touched again by the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>

namespace kesra::platform::detail {

struct Task {
    // Runs the work. An exception it throws is kept in `failure`.
    void (*execute)(Task& self) = nullptr;
    std::exception_ptr failure;
    std::atomic<bool> done{false};  // set under the pool's mutex; read without it while spinning
};

class PoolCore {
public:
    explicit PoolCore(std::size_t workers) : workers_(workers) {}
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    // The number of threads that work for the pool: its started threads and the
    // thread that runs its job.
    std::size_t workers() const { return workers_; }

    // Queues tasks for any thread of the pool.
    void push(Task& task);
    void push(Task* const* tasks, std::size_t count);

    // Removes `task` from the queue when no thread has started it yet; true
    // then, and the caller runs it (or drops it) itself.
    bool take_back(Task& task);

    // Blocks until `task` has finished, running queued tasks meanwhile. For
    // threads that work for this pool only.
    void join(Task& task);

    // A worker thread's whole life: runs queued tasks until the pool is stopped
    // and nothing is queued. Leaves before its first task when the memory for
    // its exception state cannot be had.
    void work();

    // Tells the workers to end once the queue is empty; does not wait for them.
    void stop();

private:
    // The oldest queued task, removed from the queue, or nullptr; with `lock` held.
    Task* pop(std::unique_lock<std::mutex>& lock);

    // Runs a task popped from the queue; called and returns with `lock` held.
    void run_popped(Task& task, std::unique_lock<std::mutex>& lock);

    // Before sleeping, watches for a short while (without the lock) whether work
    // is queued, the pool stops or `joined` (if any) finishes, so that threads
    // stay awake between the close parallel steps of one job. Called and returns
    // with `lock` held.
    void watch_briefly(std::unique_lock<std::mutex>& lock, const Task* joined);

    const std::size_t workers_;
    std::mutex mutex_;
    std::condition_variable changed_;  // new work, a joined task finished, or stop
    std::deque<Task*> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), written under the mutex
    std::size_t sleeping_joiners_ = 0;
    std::atomic<bool> stopping_{false};   // written under the mutex
};

// The pool that the calling thread works for, or nullptr outside every pool.
PoolCore* current_core();

// Makes `core` the calling thread's pool (nullptr: none); returns the previous one.
PoolCore* work_for(PoolCore* core);

}  // namespace kesra::platform::detail
