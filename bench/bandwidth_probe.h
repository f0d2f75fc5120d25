// The read-modify-write bandwidth of this machine at the caller's thread count: what the
// bench divides a full iteration's row traffic by to get its floor. One buffer, as large as
// the rows it stands for, is scaled in place, split in equal static blocks over the current
// task arena (as the iteration's rows are spread over its workers); the best of a few
// passes counts, each pass moving the buffer's bytes once in and once out.
#pragma once

#include <cstddef>

namespace bench {

// Bytes per second read plus written by the best pass over `bytes` of memory (rounded
// down to whole floats); allocates and frees the buffer itself, 0 when it cannot. Blocks
// the caller.
double rmw_bandwidth(std::size_t bytes, int passes = 4);

// The probe's buffer for a solve: as large as its two stores (what each traversal walks),
// from 128 MiB up to 1 GiB (far beyond any cache, and no second copy of a huge tree's rows).
inline std::size_t probe_bytes(double regret_bytes, double strategy_bytes) {
    const double stores = regret_bytes + strategy_bytes;
    const double least = double(std::size_t(128) << 20), most = double(std::size_t(1) << 30);
    return std::size_t(stores < least ? least : stores > most ? most : stores);
}

// Bytes one full iteration (both players' traversals) must move: every row of both stores
// read and written once, and each player's regret rows read once more while the other
// player is updated.
inline double full_iteration_bytes(double regret_bytes, double strategy_bytes) {
    return 2.0 * (regret_bytes + strategy_bytes) + regret_bytes;
}

}  // namespace bench
