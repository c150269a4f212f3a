// The per-call worker pool: its size from the request and the environment
// settings, the bound on threads working at once, and failures reaching the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace kesra::platform {
namespace {

// Sets (or, with nullopt, unsets) one environment variable until destroyed.
class Setting {
public:
    Setting(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        apply(value);
    }
    ~Setting() { apply(saved_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) setenv(name_, value->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> saved_;
};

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
        {"99999999999999999999999", "9", 9},  // beyond a machine word
        {std::nullopt, "6", 6},
        {std::nullopt, "+8", 8},
        {std::nullopt, "0", 0},  // the older setting counts only when positive
        {std::nullopt, "x", 0},
        {"1000", std::nullopt, 1000},
    };
    for (const Case& tc : cases) {
        Setting threads(POOL_SIZE_SETTING, tc.threads);
        Setting legacy(LEGACY_POOL_SIZE_SETTING, tc.legacy);
        const std::size_t expected = tc.expected == 0 ? processors : tc.expected;
        EXPECT_EQ(default_pool_size(), expected)
            << tc.threads.value_or("<unset>") << " / " << tc.legacy.value_or("<unset>");
        EXPECT_EQ(resolve_pool_size(0), std::min<std::size_t>(expected, 255));
    }
}

TEST(PoolSize, RequestsAreCutAt255AndIgnoreTheSettings) {
    Setting threads(POOL_SIZE_SETTING, "3");
    for (auto [requested, size] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 7}, {255, 255}, {256, 255},
                                   {1000, 255}, {SIZE_MAX, 255}}) {
        EXPECT_EQ(resolve_pool_size(requested), size) << requested;
    }
}

TEST(WorkerPool, RefusesCountsOutsideOneTo255) {
    EXPECT_THROW(WorkerPool(0), std::runtime_error);
    EXPECT_THROW(WorkerPool(256), std::runtime_error);
    EXPECT_EQ(WorkerPool(255).size(), 255u);
}

TEST(WorkerPool, NeverRunsMoreThreadsThanItsSize) {
    for (std::size_t workers : {1u, 2u, 3u, 5u}) {
        WorkerPool pool(workers);
        std::atomic<std::size_t> active{0};
        std::atomic<std::size_t> most{0};
        pool.run([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, 4000), [&](const tbb::blocked_range<int>& range) {
                const std::size_t now = active.fetch_add(1) + 1;
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                volatile double sink = 0;  // enough work per range for others to overlap
                for (int i = range.begin(); i != range.end(); ++i)
                    for (int j = 0; j < 2000; ++j) sink = sink + j;
                active.fetch_sub(1);
            });
        });
        EXPECT_GE(most.load(), 1u);
        EXPECT_LE(most.load(), workers) << "pool of " << workers;
    }
}

TEST(WorkerPool, ReturnsTheJobResultAndCarriesFailuresToTheCaller) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.run([] { return 42; }), 42);
    EXPECT_THROW(pool.run([] {
                     tbb::parallel_for(0, 1000, [](int i) {
                         if (i == 999) internal_failure("worker failure");
                     });
                 }),
                 InternalFailure);
    // The pool stays usable after a failed job.
    std::atomic<int> sum{0};
    pool.run([&] { tbb::parallel_for(0, 100, [&](int i) { sum += i; }); });
    EXPECT_EQ(sum.load(), 4950);
}

}  // namespace
}  // namespace kesra::platform
