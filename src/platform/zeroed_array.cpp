#include "platform/zeroed_array.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace kesra::platform::detail {
namespace {

// From this size on an array gets a mapping of its own.
constexpr std::size_t MAPPED_FROM = std::size_t{1} << 16;

}  // namespace

void* zeroed_allocate(std::size_t bytes) {
    if (bytes < MAPPED_FROM) return std::calloc(bytes, 1);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void zeroed_release(void* memory, std::size_t bytes) {
    if (bytes < MAPPED_FROM) std::free(memory);
    else munmap(memory, bytes);
}

}  // namespace kesra::platform::detail
