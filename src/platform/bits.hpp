// Bit counting that stays inline on every x86-64 target.
#pragma once

#include <bit>
#include <cstdint>

namespace kesra::platform {

// The number of bits set in `bits`. Without the processor's instruction
// (-mpopcnt), std::popcount calls a library routine; this form stays inline.
inline std::uint32_t bits_set(std::uint64_t bits) {
#if defined(__POPCNT__)
    return static_cast<std::uint32_t>(std::popcount(bits));
#else
    bits = bits - ((bits >> 1) & 0x5555555555555555ULL);
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::uint32_t>((bits * 0x0101010101010101ULL) >> 56);
#endif
}

}  // namespace kesra::platform
