// All-in runouts valued in one step.
//
// Once both players are all in, the rest of the tree is chance nodes, single-action
// decisions and showdowns of one pot: the value of such a subtree is linear in the
// opponent's reach, with a weight per hand pair that depends only on the board at its top.
// Walking it runs a showdown sweep per remaining runout (about a thousand after a flop
// all-in, forty-four after a turn all-in); here every hand pair's share of the runouts won
// and tied is counted once per board when the solver is built, and a visit becomes one
// pass over the pairs:
//
//   value(h) = d/(2R) × Σ_o reach(o) × q(h, o) − c × compatible reach(h)
//
// with R the runouts a disjoint pair meets, q = 2 × runouts won + runouts tied, d the
// payout and c the player's contribution. The sums are f64 and rounded once; they equal the
// walk's values up to rounding.
#pragma once

#include "gto-engine/src/cfr/hands.h"
#include "poker_eval/eval/seven.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

struct Solver;
struct Tree;

// One board's pair counts, OOP-major (q[h × ip hands + o]). After a flop all-in the counts
// run to 2 × 45 × 44 and are kept in 16 bits; after a turn all-in to 2 × 44, in 8 bits.
struct RunoutTable {
    std::vector<std::uint16_t> q16;
    std::vector<std::uint8_t> q8;
    std::uint32_t runouts = 0;     // R: ordered runouts of the remaining cards (45 × 44 or 44)
    std::uint64_t board_mask = 0;  // the board at the top; a hand holding one of its cards is not dealt
};

// A chance node at the top of an all-in subtree.
struct RunoutRoot {
    std::uint32_t node = 0;
    std::uint32_t table = 0;
    std::int32_t pot = 0;
    std::array<std::int32_t, 2> contributions{};
};

// The tables and roots of a tree. Roots are the top-most chance nodes whose subtrees hold
// nothing but chance nodes, single-action decisions and showdowns of one pot and
// contributions. `flop` is the physical flop; class representatives are physical cards.
struct Runouts {
    std::vector<RunoutTable> tables;
    std::vector<RunoutRoot> roots;  // by node
    const RunoutRoot* find(std::size_t node) const;
};
// The counts take one or two bytes per hand pair and board; boards past `budget_bytes` (in
// the roots' order) keep the walk, so wide ranges do not trade a walk for memory.
inline constexpr std::size_t kRunoutBudgetBytes = std::size_t(16) << 20;
Runouts build_runouts(const Tree& tree, std::span<const Card> flop, std::span<const WeightedCombo> oop,
                      std::span<const WeightedCombo> ip, const poker_eval::HandEvaluator& evaluator,
                      std::size_t budget_bytes = kRunoutBudgetBytes);

// Both players' values at runout root `root` (the ones asked for; the other row gets 0).
void runout_values(const Solver& solver, const RunoutRoot& root, std::span<const float> oop_reach,
                   std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out,
                   bool need_oop, bool need_ip);

}  // namespace gto
