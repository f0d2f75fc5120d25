// Bit counting for the per-node rank lookups on the solver's hot path.
#pragma once

#include <bit>
#include <cstdint>

namespace norvik {

// The set bits of x. The build targets plain x86-64, where std::popcount is a library
// call; the inline form spares the call at every row lookup.
inline int count_bits(std::uint64_t x) {
#if defined(__POPCNT__)
    return std::popcount(x);
#else
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return int((x * 0x0101010101010101ull) >> 56);
#endif
}

}  // namespace norvik
