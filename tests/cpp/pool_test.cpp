// The per-call worker pool: its size from the request and the environment
// settings, its workers' stacks, the bound on threads working at once, failures
// reaching the caller, and threads that end with the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <chrono>
#include <filesystem>
#include <thread>

#include <pthread.h>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "platform/pool.hpp"

namespace kesra::platform {
namespace {

TEST(PoolSize, FromTheSettingsAndTheProcessorCount) {
    const std::size_t processors = available_processors();
    ASSERT_GE(processors, 1u);
    struct Case {
        std::optional<std::string> threads;
        std::optional<std::string> legacy;
        std::size_t expected;  // 0 stands for the processor count
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0},
        {"3", std::nullopt, 3},
        {"+4", std::nullopt, 4},
        {"0", "5", 0},           // 0 means the processor count, and the setting still counts
        {"7", "5", 7},
        {"abc", "5", 5},         // junk is ignored
        {"", "6", 6},
        {" 3", std::nullopt, 0},
        {"3x", std::nullopt, 0},
        {"-2", "2", 2},
        {"+", std::nullopt, 0},
        {"99999999999999999999999", "9", SIZE_MAX},  // beyond a machine word: the largest size
        {std::nullopt, "6", 6},
        {std::nullopt, "+8", 8},
        {std::nullopt, "0", 0},  // the older setting counts only when positive
        {std::nullopt, "x", 0},
        {"1000", std::nullopt, 1000},
        {std::nullopt, "18446744073709551616", SIZE_MAX},
    };
    for (const Case& tc : cases) {
        const std::size_t expected = tc.expected == 0 ? processors : tc.expected;
        const std::size_t found = default_pool_size(tc.threads, tc.legacy);
        EXPECT_EQ(found, expected) << tc.threads.value_or("<unset>") << " / " << tc.legacy.value_or("<unset>");
        EXPECT_EQ(resolve_pool_size(0, found), std::min<std::size_t>(expected, 255));
    }
}

TEST(PoolSize, RequestsAreCutAt255AndIgnoreTheDefault) {
    for (auto [requested, size] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 7}, {255, 255}, {256, 255},
                                   {1000, 255}, {SIZE_MAX, 255}}) {
        EXPECT_EQ(resolve_pool_size(requested, 3), size) << requested;
    }
}

TEST(PoolSize, SettingsBeyondAMachineWordAreTheLargestValue) {
    EXPECT_EQ(parse_unsigned_setting("18446744073709551615"), SIZE_MAX);
    EXPECT_EQ(parse_unsigned_setting("18446744073709551616"), SIZE_MAX);
    EXPECT_EQ(parse_unsigned_setting("+99999999999999999999999999"), SIZE_MAX);
    EXPECT_EQ(parse_unsigned_setting("99999999999999999999x"), std::nullopt);
}

std::size_t platform_default_stack() {
    pthread_attr_t attr;
    std::size_t size = 0;
    EXPECT_EQ(pthread_getattr_default_np(&attr), 0);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// The stack size of a thread that a new pool started: the caller's half of a
// fork-join waits until the other half has run on that thread.
std::size_t stack_of_a_worker(std::size_t stack_size) {
    WorkerPool pool(2, stack_size);
    std::atomic<bool> ran{false};
    std::size_t size = 0;
    pool.run([&] {
        parallel_invoke(
            [&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            },
            [&] {
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                ran.store(true);
            });
    });
    EXPECT_TRUE(ran.load());
    return size;
}

TEST(WorkerStack, IsTheLargerOfTheSettingAndThePlatformDefault) {
    const std::size_t fallback = platform_default_stack();
    ASSERT_GT(fallback, 0u);
    const std::size_t large = fallback + (std::size_t{24} << 20) + 5;  // not a whole number of pages
    struct Case {
        std::optional<std::string> setting;
        std::size_t expected;
    };
    for (const Case& tc : {Case{std::nullopt, fallback}, Case{"1", fallback}, Case{"16384", fallback},
                           Case{"0", fallback}, Case{"junk", fallback}, Case{std::to_string(large), large}}) {
        SCOPED_TRACE(tc.setting.value_or("<unset>"));
        const std::size_t wanted = worker_stack_size(tc.setting);
        EXPECT_EQ(wanted, tc.expected);
        // The worker's stack holds at least that much (it may be rounded up to pages).
        const std::size_t actual = stack_of_a_worker(wanted);
        EXPECT_GE(actual, tc.expected);
        EXPECT_LT(actual, tc.expected + (std::size_t{1} << 20));
    }
}

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Polls until the process has at most `count` threads; the dropped pools'
// workers are only told to stop, so they leave a moment later.
bool back_to(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threads_of_this_process() > count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The thread count once the workers of earlier tests' pools have left.
std::size_t settled_threads() {
    std::size_t count = threads_of_this_process();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = threads_of_this_process();
        if (now >= count) return now;
        count = now;
    }
}

TEST(WorkerPool, ItsThreadsEndWhenItIsDropped) {
    const std::size_t before = settled_threads();
    {
        WorkerPool pool(6);
        // The five besides the caller are started when the pool is made, before any job.
        EXPECT_EQ(threads_of_this_process(), before + 5);
    }
    EXPECT_TRUE(back_to(before));
    for (int call = 0; call < 200; ++call) {
        WorkerPool pool(static_cast<std::size_t>(1 + call % 16));
        std::atomic<int> sum{0};
        pool.run([&] {
            parallel_for(64, [&](Split& split) {
                for (std::size_t i : split) sum += static_cast<int>(i);
            });
        });
        ASSERT_EQ(sum.load(), 64 * 63 / 2);
    }
    EXPECT_TRUE(back_to(before)) << threads_of_this_process() << " threads, " << before << " before";
}

TEST(WorkerPool, AStackThatCannotBeHadFailsTheBuildAndLeavesNoThread) {
    const std::size_t before = settled_threads();
    for (const char* setting : {"4611686018427387904", "18446744073709551615"}) {
        SCOPED_TRACE(setting);
        try {
            WorkerPool pool(3, worker_stack_size(setting));
            ADD_FAILURE() << "the pool was built";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("stack"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(back_to(before));
}

TEST(WorkerPool, RefusesCountsOutsideOneTo255) {
    EXPECT_THROW(WorkerPool(0), std::runtime_error);
    EXPECT_THROW(WorkerPool(256), std::runtime_error);
    const std::size_t baseline = settled_threads();
    EXPECT_EQ(WorkerPool(255).size(), 255u);
    // The 254 started threads leave a moment after the pool is dropped, slowly on a loaded machine.
    ASSERT_TRUE(back_to(baseline));
    const std::size_t before = threads_of_this_process();
    {
        WorkerPool alone(1);  // the caller is its only worker
        EXPECT_EQ(threads_of_this_process(), before);
        EXPECT_EQ(alone.size(), 1u);
    }
}

TEST(WorkerPool, NeverRunsMoreThreadsThanItsSize) {
    for (std::size_t workers : {1u, 2u, 3u, 5u}) {
        WorkerPool pool(workers);
        std::atomic<std::size_t> active{0};
        std::atomic<std::size_t> most{0};
        pool.run([&] {
            parallel_for(4000, [&](Split& split) {
                for (std::size_t item : split) {
                    (void)item;
                    const std::size_t now = active.fetch_add(1) + 1;
                    std::size_t seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    volatile double sink = 0;  // enough work per item for others to overlap
                    for (int j = 0; j < 2000; ++j) sink = sink + j;
                    active.fetch_sub(1);
                }
            });
        });
        EXPECT_GE(most.load(), 1u);
        EXPECT_LE(most.load(), workers) << "pool of " << workers;
    }
}

TEST(WorkerPool, RunsTheJobOnTheCallerAndCarriesFailuresToIt) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.run([] { return 42; }), 42);
    EXPECT_EQ(pool.run([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    EXPECT_THROW(pool.run([] {
                     parallel_for(1000, [](Split& split) {
                         for (std::size_t i : split)
                             if (i == 999) internal_failure("worker failure");
                     });
                 }),
                 InternalFailure);
    // The pool stays usable after a failed job.
    std::atomic<int> sum{0};
    pool.run([&] {
        parallel_for(100, [&](Split& split) {
            for (std::size_t i : split) sum += static_cast<int>(i);
        });
    });
    EXPECT_EQ(sum.load(), 4950);
}

}  // namespace
}  // namespace kesra::platform
