// The parallel steps on a worker pool: every item once in runs of consecutive
// items, fork-join nested deeply on small pools, failures stopping the step, and
// a sort whose result does not depend on the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "platform/parallel_sort.hpp"
#include "platform/pool.hpp"

namespace kesra::platform {
namespace {

// Which split ran each item, and in what order each split ran its items.
struct SplitLog {
    explicit SplitLog(std::size_t items) : split_of(items, -1) {}
    std::vector<int> split_of;
    std::atomic<int> splits{0};
    std::atomic<std::size_t> visits{0};
};

void run_logged(std::size_t items, SplitLog& log) {
    parallel_for(items, [&](Split& split) {
        const int id = log.splits.fetch_add(1);  // a fresh state per split
        std::size_t previous = 0;
        bool first = true;
        for (std::size_t item : split) {
            EXPECT_TRUE(first || item == previous + 1) << "split " << id << " skipped from " << previous;
            first = false;
            previous = item;
            log.split_of[item] = id;
            ++log.visits;
            volatile int sink = 0;  // uneven work, so that ranges get stolen
            for (std::size_t j = 0; j < (item % 7) * 300; ++j) sink = sink + 1;
        }
        EXPECT_FALSE(first) << "a split without items";
    });
}

TEST(ParallelFor, EveryItemOnceInRunsOfConsecutiveItems) {
    for (std::size_t workers : {1u, 2u, 3u, 8u}) {
        for (std::size_t items : {1u, 2u, 7u, 1000u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << items << " items");
            WorkerPool pool(workers);
            SplitLog log(items);
            pool.run([&] { run_logged(items, log); });
            EXPECT_EQ(log.visits.load(), items);
            EXPECT_TRUE(std::none_of(log.split_of.begin(), log.split_of.end(), [](int s) { return s < 0; }));
            if (workers == 1) {
                EXPECT_EQ(log.splits.load(), 1);
            }
        }
    }
    // Outside any pool the step runs on the calling thread as one split.
    SplitLog log(50);
    run_logged(50, log);
    EXPECT_EQ(log.splits.load(), 1);
    EXPECT_EQ(log.visits.load(), 50u);
}

// Counts the leaves of a binary fork-join tree of the given depth, each level
// also running a small parallel loop: nesting of both kinds on every worker.
std::size_t fork_tree(int depth) {
    if (depth == 0) return 1;
    std::size_t left = 0, right = 0;
    parallel_invoke([&] { left = fork_tree(depth - 1); }, [&] { right = fork_tree(depth - 1); });
    std::atomic<std::size_t> looped{0};
    parallel_for(3, [&](Split& split) {
        for (std::size_t i : split) looped += i;
    });
    return left + right + (looped.load() == 3 ? 0 : 1000000);
}

TEST(ParallelInvoke, DeepNestingFinishesOnSmallPools) {
    for (std::size_t workers : {1u, 2u, 3u}) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        EXPECT_EQ(pool.run([] { return fork_tree(12); }), 4096u);
    }
    EXPECT_EQ(fork_tree(5), 32u);  // no pool: sequential
}

TEST(ParallelSteps, AFailureStopsTheStepAndReachesTheCaller) {
    WorkerPool pool(4);
    // The first item to run fails; every other one takes 20 µs, so that the
    // whole loop would take seconds if the failure did not stop it.
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(pool.run([&] {
                     parallel_for(100000, [&](Split& split) {
                         for (std::size_t i : split) {
                             (void)i;
                             if (ran.fetch_add(1) == 0) internal_failure("first item fails");
                             const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                             while (std::chrono::steady_clock::now() < until) {
                             }
                         }
                     });
                 }),
                 InternalFailure);
    EXPECT_LT(ran.load(), 100000u);  // the items not yet started never ran

    EXPECT_THROW(pool.run([] { parallel_invoke([] { internal_failure("first half fails"); }, [] {}); }),
                 InternalFailure);
    EXPECT_THROW(pool.run([] { parallel_invoke([] {}, [] { internal_failure("second half fails"); }); }),
                 InternalFailure);
}

struct Keyed {
    std::uint32_t key;
    std::uint32_t tag;
    friend bool operator==(const Keyed&, const Keyed&) = default;
};

bool by_key(const Keyed& a, const Keyed& b) { return a.key < b.key; }

// The order the sort is defined to give: blocks of SORT_BLOCK sorted by
// std::sort, then runs merged pairwise by a stable merge, round by round.
std::vector<Keyed> reference_sort(std::vector<Keyed> items) {
    const std::size_t n = items.size();
    for (std::size_t b = 0; b < n; b += SORT_BLOCK)
        std::sort(items.begin() + b, items.begin() + std::min(b + SORT_BLOCK, n), by_key);
    for (std::size_t width = SORT_BLOCK; width < n; width *= 2) {
        std::vector<Keyed> merged;
        merged.reserve(n);
        for (std::size_t start = 0; start < n; start += 2 * width) {
            const std::size_t mid = std::min(start + width, n), end = std::min(start + 2 * width, n);
            std::merge(items.begin() + start, items.begin() + mid, items.begin() + mid, items.begin() + end,
                       std::back_inserter(merged), by_key);
        }
        items = std::move(merged);
    }
    return items;
}

TEST(ParallelSort, SameOrderForAnyWorkerCountAndIndependentOfTiming) {
    std::mt19937 random(7);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, SORT_BLOCK, SORT_BLOCK + 1, 5 * SORT_BLOCK + 17,
                          9 * MERGE_PIECE + 3}) {
        for (std::uint32_t keys : {3u, 1000000u}) {  // many ties, and few
            SCOPED_TRACE(testing::Message() << n << " entries, " << keys << " keys");
            std::vector<Keyed> input(n);
            for (std::size_t i = 0; i < n; ++i) input[i] = {static_cast<std::uint32_t>(random() % keys),
                                                            static_cast<std::uint32_t>(i)};
            const std::vector<Keyed> expected = reference_sort(input);
            ASSERT_TRUE(std::is_sorted(expected.begin(), expected.end(), by_key));
            for (std::size_t workers : {0u, 1u, 2u, 8u}) {
                std::vector<Keyed> sorted = input;
                if (workers == 0) {
                    parallel_sort(std::span<Keyed>(sorted), by_key);
                } else {
                    WorkerPool pool(workers);
                    pool.run([&] { parallel_sort(std::span<Keyed>(sorted), by_key); });
                }
                ASSERT_EQ(sorted, expected) << workers << " workers";
            }
        }
    }
}

TEST(ParallelMap, WritesEveryEntryFromItsIndex) {
    WorkerPool pool(3);
    for (std::size_t n : {0u, 1u, 4096u, 4097u, 30000u}) {
        std::vector<std::uint64_t> out(n, 0);
        pool.run([&] { parallel_map(std::span<std::uint64_t>(out), [](std::size_t i) { return i * i; }, 512); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i);
    }
}

}  // namespace
}  // namespace kesra::platform
