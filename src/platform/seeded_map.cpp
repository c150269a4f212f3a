/*
 * Backs SeededMap with two services: hash keys that mix one random seed per process with a counter
 * of maps made, and table memory taken from malloc when small or from huge-page-aligned blocks
 * when large.
 */
#include "platform/seeded_map.hpp"

#include <sys/mman.h>
#include <sys/random.h>

#include <cstdlib>
#include <new>

#include <atomic>
#include <chrono>

namespace kesra::platform {
namespace {

std::uint64_t process_seed() {
    // Computed once, on the first call, and shared by every map after that.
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

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

}  // namespace

void* allocate_table(std::size_t bytes) {
    if (bytes < 2 * HUGE_PAGE_BYTES) {
        // Asking for one byte when zero are wanted keeps a null result meaning only failure.
        if (void* table = std::malloc(bytes == 0 ? 1 : bytes)) return table;
        throw std::bad_alloc();
    }
    // aligned_alloc needs a size that is a multiple of the alignment, so 5 MiB becomes 6 MiB.
    const std::size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    void* table = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
    if (!table) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the table works the same.
    (void)madvise(table, rounded, MADV_HUGEPAGE);
#endif
    return table;
}

void free_table(void* table) noexcept { std::free(table); }

std::uint64_t next_map_key() {
    std::uint64_t n = maps_made.fetch_add(1, std::memory_order_relaxed);
    // Consecutive counts are spread by an odd multiplier before mixing, so maps made one after
    // another get unrelated keys.
    return mix64(process_seed() + n * 0x9e3779b97f4a7c15ULL);
}

}  // namespace kesra::platform
