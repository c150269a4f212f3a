#include "platform/memory_ceiling.hpp"

#include <sys/sysinfo.h>

#include <cstdint>

namespace kesra::platform {
namespace {

// Physical memory plus swap, in bytes; SIZE_MAX when the system does not say.
std::size_t memory_ceiling() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return SIZE_MAX;
    const unsigned __int128 total =
        (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * (info.mem_unit == 0 ? 1 : info.mem_unit);
    return total > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(total);
}

}  // namespace

bool beyond_memory_ceiling(std::size_t bytes) {
    constexpr std::size_t ALWAYS_ASKABLE = std::size_t{1} << 30;
    return bytes > ALWAYS_ASKABLE && bytes > memory_ceiling();
}

}  // namespace kesra::platform
