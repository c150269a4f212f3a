#include "platform/pool.hpp"

#include <sched.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <oneapi/tbb/global_control.h>

namespace kesra::platform {
namespace {

// TBB caps its workers process-wide at the processor count unless told
// otherwise; raise the cap once so that a pool of MAX_POOL_WORKERS really gets
// them, and apply the stack-size setting. Both controls live for the process.
void configure_runtime_once() {
    static const bool configured = [] {
        static tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                               MAX_POOL_WORKERS + 1);
        if (const char* text = std::getenv(WORKER_STACK_SETTING)) {
            if (auto bytes = parse_unsigned_setting(text); bytes && *bytes > 0) {
                static tbb::global_control stack(tbb::global_control::thread_stack_size, *bytes);
            }
        }
        return true;
    }();
    (void)configured;
}

}  // namespace

std::optional<std::size_t> parse_unsigned_setting(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::size_t digit = static_cast<std::size_t>(c - '0');
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

std::size_t available_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

std::size_t default_pool_size() {
    if (const char* text = std::getenv(POOL_SIZE_SETTING)) {
        if (auto value = parse_unsigned_setting(text)) return *value > 0 ? *value : available_processors();
    }
    if (const char* text = std::getenv(LEGACY_POOL_SIZE_SETTING)) {
        if (auto value = parse_unsigned_setting(text); value && *value > 0) return *value;
    }
    return available_processors();
}

std::size_t resolve_pool_size(std::size_t requested) {
    std::size_t size = requested == 0 ? default_pool_size() : requested;
    return size > MAX_POOL_WORKERS ? MAX_POOL_WORKERS : size;
}

WorkerPool::WorkerPool(std::size_t workers) : size_(workers) {
    if (workers == 0 || workers > MAX_POOL_WORKERS)
        throw std::runtime_error("invalid worker count " + std::to_string(workers));
    configure_runtime_once();
    // The calling thread joins the arena through `execute` and takes one of its
    // slots, so `workers` threads at most work on the call.
    arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(workers), 1);
    arena_->initialize();
}

}  // namespace kesra::platform
