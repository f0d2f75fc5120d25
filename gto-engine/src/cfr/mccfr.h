// Chance-sampling iteration: DCFR's traversal with one sampled class per chance node.
//
// At a chance node one class is drawn with probability proportional to its physical cards
// and its child alone is traversed; the child's value is corrected with a per-hand baseline
// kept at the node (an exponential moving average of past sampled values), which keeps the
// estimate unbiased while cutting its variance. Decision nodes are traversed in full and
// both players are updated every iteration. An iteration's draws come from a generator
// seeded with the iteration number, so it is reproducible from the same solver state.
//
// The walk is sequential on the calling thread (no parallel tasks): the sequence of draws
// then follows the depth-first visiting order exactly.
#pragma once

#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gto {

// xoshiro256++ with the seeding of the chance-sampling iteration.
class McRng {
public:
    // State words as given (an all-zero state never advances; use the seeders).
    explicit McRng(const std::array<std::uint64_t, 4>& state) : s_(state) {}
    // The 32-byte seed from the PCG32 output function over a 64-bit state (multiplier
    // 6364136223846793005, increment 11634580027462260723, one 32-bit output per 4 bytes),
    // read as four little-endian words; an all-zero seed becomes the SplitMix64 expansion of 0.
    static McRng seed_from_u64(std::uint64_t seed);
    // The 32-byte seed read as four little-endian words, all-zero replaced as above.
    static McRng from_seed_bytes(const std::array<std::uint8_t, 32>& seed);

    std::uint64_t next_u64();
    // The high 32 bits of the next output.
    std::uint32_t next_u32() { return std::uint32_t(next_u64() >> 32); }
    // Uniform in 0 .. range − 1 (range > 0) by widening multiply with rejection; consumes at
    // least one output.
    std::uint32_t below(std::uint32_t range);

    const std::array<std::uint64_t, 4>& state() const { return s_; }

private:
    std::array<std::uint64_t, 4> s_;
};

// Gives both baseline stores one zeroed row per node (the player's hand count at Chance
// nodes, empty elsewhere) unless they already have one row per node.
void ensure_mccfr_baselines(Solver& solver);

// One traversal from `node` drawing from `rng`; returns the node's value pair. Writes the
// rows of `regrets`, `strategy_sum` (decision nodes of `traverser`, or both with 2) and
// `baselines` (sampled chance nodes) along the way. Panics on a chance node without classes
// or weight ("cannot sample empty range"), on a byte store, and when the solver lacks
// baseline rows or has river buckets.
ValuePair mccfr_traverse(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                         std::span<const float> ip_reach, McRng& rng);

// One chance-sampling iteration as the solve driver runs it, without advancing `iteration`
// (the driver does that): refuses a river-bucketed solver (panic "river-bucketed solver
// does not support the MCCFR path"), sizes the baselines, sets the undiscounted factors
// (strategy weight (k − 1) / k for k = iteration + 1, both players updated), and traverses
// the root from the range weights with a generator seeded from `iteration`.
void mccfr_traverse(Solver& solver);

// mccfr_traverse(solver), then iteration + 1.
void run_mccfr_iteration(Solver& solver);

}  // namespace gto
