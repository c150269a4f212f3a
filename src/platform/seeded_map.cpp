#include "platform/seeded_map.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>

namespace kesra::platform {
namespace {

std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            // No random source: fall back to the clock, still varied per process.
            value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        return mix64(value);
    }();
    return seed;
}

std::atomic<std::uint64_t> maps_made{0};

}  // namespace

std::uint64_t next_map_key() {
    std::uint64_t n = maps_made.fetch_add(1, std::memory_order_relaxed);
    return mix64(process_seed() + n * 0x9e3779b97f4a7c15ULL);
}

}  // namespace kesra::platform
