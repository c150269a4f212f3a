#include "platform/pool_core.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/exception_state.hpp"

namespace kesra::platform::detail {
namespace {

// A plain pointer: a thread-local without a destructor costs nothing at thread
// start or exit. Static thread-local storage, taken with the thread: storage
// allocated on first use could fail on a worker's first step and end the process.
[[gnu::tls_model("initial-exec")]] thread_local PoolCore* current = nullptr;

// How long a thread without work watches for more before it sleeps: about the
// gap between two parallel steps of one build, far below the cost of a wake-up
// on a loaded machine.
constexpr auto WATCH_TIME = std::chrono::microseconds(50);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

PoolCore* current_core() { return current; }

PoolCore* work_for(PoolCore* core) { return std::exchange(current, core); }

void PoolCore::push(Task& task) {
    Task* one = &task;
    push(&one, 1);
}

void PoolCore::push(Task* const* tasks, std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), tasks, tasks + count);
        queued_.store(queue_.size(), std::memory_order_release);
    }
    if (count == 1) {
        changed_.notify_one();
    } else {
        changed_.notify_all();
    }
}

bool PoolCore::take_back(Task& task) {
    std::lock_guard lock(mutex_);
    // The task is usually the newest one queued.
    auto found = std::find(queue_.rbegin(), queue_.rend(), &task);
    if (found == queue_.rend()) return false;
    queue_.erase(std::next(found).base());
    queued_.store(queue_.size(), std::memory_order_release);
    return true;
}

void PoolCore::run_popped(Task& task, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    try {
        task.execute(task);
    } catch (...) {
        task.failure = std::current_exception();
    }
    lock.lock();
    task.done.store(true, std::memory_order_release);  // from here on its owner may end its frame
    if (sleeping_joiners_ > 0) changed_.notify_all();
}

Task* PoolCore::pop(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return nullptr;
    Task* next = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    return next;
}

void PoolCore::watch_briefly(std::unique_lock<std::mutex>& lock, const Task* joined) {
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + WATCH_TIME;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (queued_.load(std::memory_order_acquire) > 0 || stopping_.load(std::memory_order_acquire) ||
                (joined != nullptr && joined->done.load(std::memory_order_acquire))) {
                lock.lock();
                return;
            }
            pause();
        }
        if (std::chrono::steady_clock::now() > until) break;
    }
    lock.lock();
}

void PoolCore::join(Task& task) {
    std::unique_lock lock(mutex_);
    bool watched = false;
    while (!task.done.load(std::memory_order_acquire)) {
        if (Task* next = pop(lock)) {
            run_popped(*next, lock);
            watched = false;
            continue;
        }
        if (!watched) {
            watch_briefly(lock, &task);
            watched = true;
            continue;
        }
        ++sleeping_joiners_;
        changed_.wait(lock);
        --sleeping_joiners_;
        watched = false;
    }
}

void PoolCore::work() {
    std::unique_lock lock(mutex_);
    bool watched = false;
    for (;;) {
        // Before its first task a worker sets up its exception state, which a task
        // that throws needs (platform/exception_state.hpp). Tasks are queued only
        // once the pool has started all its threads, so no stack of the pool takes
        // the room between the check and the allocation, and the mutex keeps the
        // workers' checks apart. A worker that cannot have it leaves: the pool's
        // other threads and the thread that runs the job do every task.
        if (!queue_.empty() && !prepare_exception_state()) return;
        if (Task* next = pop(lock)) {
            run_popped(*next, lock);
            watched = false;
            continue;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (!watched) {
            watch_briefly(lock, nullptr);
            watched = true;
            continue;
        }
        changed_.wait(lock);
        watched = false;
    }
}

void PoolCore::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

}  // namespace kesra::platform::detail
