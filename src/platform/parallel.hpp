// Parallel steps on the current worker pool: fork-join, parallel iteration over
// items with a fresh state per worker-side split, and an order-preserving map.
//
// "Current" is the pool whose worker calls the step; on any other thread (or in
// a pool of one worker) the step runs sequentially on the calling thread. The
// calling thread always takes its share of the work, and a thread that waits for
// work it handed out runs other queued work meanwhile, so steps nest freely. An
// exception thrown inside a step stops the step's work not yet started and is
// rethrown by the step once every piece already running has ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/pool_core.hpp"

namespace kesra::platform {

// Runs `first` and `second`, possibly at the same time, and returns when both
// have finished. `second` may run on another worker of the current pool.
template <class First, class Second>
void parallel_invoke(First&& first, Second&& second) {
    detail::PoolCore* core = detail::current_core();
    if (core == nullptr || core->workers() < 2) {
        first();
        second();
        return;
    }
    struct SecondTask : detail::Task {
        explicit SecondTask(Second& fn) : fn(fn) {
            execute = [](detail::Task& self) { static_cast<SecondTask&>(self).fn(); };
        }
        Second& fn;
    } task(second);
    core->push(task);
    std::exception_ptr failure;
    try {
        first();
    } catch (...) {
        failure = std::current_exception();
    }
    if (core->take_back(task)) {
        if (!failure) second();  // nobody took it: run it here (a failure of `first` skips it)
    } else {
        core->join(task);
    }
    if (failure) std::rethrow_exception(failure);
    if (task.failure) std::rethrow_exception(task.failure);
}

namespace detail {

// The unclaimed items [next, end) of one participant of a parallel loop.
struct alignas(64) ItemRange {
    std::mutex lock;
    std::size_t next = 0;
    std::size_t end = 0;
};

// The shared state of one parallel loop over items 0 … count − 1: one range per
// participant. A participant claims items from the front of its own range one at
// a time; when that is empty it steals the back half of the fullest other range.
// Every item is claimed exactly once; after `stop` nothing more is claimed.
class ItemLoop {
public:
    ItemLoop(std::size_t count, std::size_t participants)
        : ranges_(std::make_unique<ItemRange[]>(participants)), participants_(participants) {
        for (std::size_t p = 0; p < participants; ++p) {
            ranges_[p].next = count * p / participants;
            ranges_[p].end = count * (p + 1) / participants;
        }
    }

    std::size_t participants() const { return participants_; }

    // The next item of participant p's own range.
    bool claim(std::size_t p, std::size_t& item) {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        ItemRange& own = ranges_[p];
        std::lock_guard guard(own.lock);
        if (own.next == own.end) return false;
        item = own.next++;
        return true;
    }

    // Refills participant p's empty range from the fullest other one and claims
    // its first item; false when no other range has an unclaimed item.
    bool steal(std::size_t p, std::size_t& item);

    void stop() { stopped_.store(true, std::memory_order_relaxed); }

private:
    std::unique_ptr<ItemRange[]> ranges_;
    std::size_t participants_;
    std::atomic<bool> stopped_{false};
};

inline bool ItemLoop::steal(std::size_t p, std::size_t& item) {
    for (;;) {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        std::size_t victim = participants_;
        std::size_t most = 0;
        for (std::size_t v = 0; v < participants_; ++v) {
            if (v == p) continue;
            std::lock_guard guard(ranges_[v].lock);
            const std::size_t left = ranges_[v].end - ranges_[v].next;
            if (left > most) {
                most = left;
                victim = v;
            }
        }
        if (victim == participants_) return false;
        std::size_t first, last;
        {
            ItemRange& from = ranges_[victim];
            std::lock_guard guard(from.lock);
            const std::size_t left = from.end - from.next;
            if (left == 0) continue;  // emptied meanwhile: look again
            last = from.end;
            first = last - (left + 1) / 2;
            from.end = first;
        }
        ItemRange& own = ranges_[p];
        std::lock_guard guard(own.lock);
        own.next = first + 1;
        own.end = last;
        item = first;
        return true;
    }
}

template <class Body>
void participate(ItemLoop& loop, std::size_t participant, Body& body);

}  // namespace detail

// A worker-side split: a run of consecutive items that one thread executes in
// order, as the body of `parallel_for` iterates it. Iterating claims the items
// one by one, so a split ends where its range was emptied, by the thread itself
// or by another that took the rest.
class Split {
public:
    class iterator {
    public:
        std::size_t operator*() const { return item_; }
        iterator& operator++() {
            if (!split_->advance(item_)) split_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& other) const { return split_ == other.split_; }

    private:
        friend class Split;
        iterator(Split* split, std::size_t item) : split_(split), item_(item) {}
        Split* split_;
        std::size_t item_;
    };

    iterator begin() { return iterator(this, first_); }
    iterator end() { return iterator(nullptr, 0); }

private:
    template <class Body>
    friend void parallel_for(std::size_t, Body&&);
    template <class Body>
    friend void detail::participate(detail::ItemLoop&, std::size_t, Body&);

    // A split over the whole range [first, last), run by one thread alone.
    Split(std::size_t first, std::size_t last) : first_(first), last_(last) {}
    // A split of a shared loop, starting at an item already claimed.
    Split(detail::ItemLoop* loop, std::size_t participant, std::size_t first)
        : loop_(loop), participant_(participant), first_(first) {}

    bool advance(std::size_t& item) {
        if (loop_ == nullptr) return ++item < last_;
        return loop_->claim(participant_, item);
    }

    detail::ItemLoop* loop_ = nullptr;
    std::size_t participant_ = 0;
    std::size_t first_ = 0;
    std::size_t last_ = 0;
};

namespace detail {

// One participant of a parallel loop: runs `body` once per split it obtains.
template <class Body>
void participate(ItemLoop& loop, std::size_t participant, Body& body) {
    try {
        std::size_t first;
        while (loop.claim(participant, first) || loop.steal(participant, first)) {
            Split split(&loop, participant, first);
            body(split);
        }
    } catch (...) {
        loop.stop();
        throw;
    }
}

}  // namespace detail

// Runs `body(split)` over splits that together cover items 0 … count − 1, each
// item exactly once, on the current pool. The body makes whatever per-split
// state it needs before iterating the split; a split never holds an item twice
// and its items come in ascending order. How the items are divided depends on
// timing; callers whose results must not depend on it keep per-item results
// apart from the per-split state.
template <class Body>
void parallel_for(std::size_t count, Body&& body) {
    if (count == 0) return;
    detail::PoolCore* core = detail::current_core();
    const std::size_t participants = core == nullptr ? 1 : std::min(core->workers(), count);
    if (participants < 2) {
        Split whole(0, count);
        body(whole);
        return;
    }
    detail::ItemLoop loop(count, participants);
    using Fn = std::remove_reference_t<Body>;
    struct Helper : detail::Task {
        detail::ItemLoop* loop = nullptr;
        std::size_t participant = 0;
        Fn* body = nullptr;
    };
    const std::size_t helpers = participants - 1;
    auto tasks = std::make_unique<Helper[]>(helpers);
    auto queued = std::make_unique<detail::Task*[]>(helpers);
    for (std::size_t h = 0; h < helpers; ++h) {
        tasks[h].execute = [](detail::Task& self) {
            auto& me = static_cast<Helper&>(self);
            detail::participate(*me.loop, me.participant, *me.body);
        };
        tasks[h].loop = &loop;
        tasks[h].participant = h + 1;
        tasks[h].body = &body;
        queued[h] = &tasks[h];
    }
    core->push(queued.get(), helpers);

    std::exception_ptr failure;
    try {
        detail::participate(loop, 0, body);
    } catch (...) {
        failure = std::current_exception();
    }
    // Helpers nobody started still own their ranges' items (unless those were
    // stolen): run them here.
    for (std::size_t h = 0; h < helpers; ++h) {
        Helper& task = tasks[h];
        if (core->take_back(task)) {
            try {
                detail::participate(loop, task.participant, body);
            } catch (...) {
                task.failure = std::current_exception();
            }
        } else {
            core->join(task);
        }
    }
    if (failure) std::rethrow_exception(failure);
    for (std::size_t h = 0; h < helpers; ++h)
        if (tasks[h].failure) std::rethrow_exception(tasks[h].failure);
}

// The entries of one work item of `parallel_map` unless the caller says otherwise.
inline constexpr std::size_t MAP_BLOCK = 4096;

// out[i] = fn(i) for every i, in parallel on the current pool, in blocks of
// `block` consecutive entries. Every entry depends on its index alone.
template <class T, class Fn>
void parallel_map(std::span<T> out, Fn&& fn, std::size_t block = MAP_BLOCK) {
    const std::size_t blocks = (out.size() + block - 1) / block;
    parallel_for(blocks, [&](Split& split) {
        for (std::size_t b : split) {
            const std::size_t first = b * block;
            const std::size_t last = std::min(first + block, out.size());
            for (std::size_t i = first; i < last; ++i) out[i] = fn(i);
        }
    });
}

}  // namespace kesra::platform
