// Whole-tree evaluations behind the exploitability check.
//
// `evaluate_tree_values` values every hand of both players when both follow their AVERAGE
// strategies at every decision node, and `best_response_values` values one player's best
// response against the other's average strategy. The exploitability is the sum of the two
// best-response values minus the two players' values under that same average profile. The
// profile must be the same on both sides of the subtraction: with rake the players' values
// do not sum to zero, and the expected rake depends on the profile, so mixing the average
// strategy with the current one would misstate the number that stops a solve.
//
// Both walks fan out over chance classes like the iteration (one task per class at the
// finest, results combined in class order) and read the strategy sums only; neither
// writes solver state.
#pragma once

#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"

#include <cstddef>
#include <span>
#include <vector>

namespace gto {

// Average strategy of a Decision node, action-major like its rows (entry a × H + h over the
// acting player's H hands; a river-bucketed node gives every hand its bucket's column):
// strategy sums over their per-hand total, 1/A where that total is not above 0. `out` holds
// A × H entries. Panics "not a decision node" elsewhere. With `reach` (the acting player's,
// H entries), `child_reach` (A × H) also takes each action's child reach, reach × strategy
// (product_into's bits), formed in the same pass where it can be.
void average_strategy_rows(const Solver& solver, std::size_t node, std::span<float> out, Workspace& ws,
                           std::span<const float> reach = {}, std::span<float> child_reach = {});

// Both players' values under the average profile from `node` for the given reaches.
ValuePair evaluate_tree_values(const Solver& solver, std::size_t node, std::span<const float> oop_reach,
                               std::span<const float> ip_reach);

// The responder's values (one per responder hand) of a best response against the other
// player's average strategy from `node`.
std::vector<float> best_response_values(const Solver& solver, std::size_t node, Player player,
                                        std::span<const float> oop_reach, std::span<const float> ip_reach);

// The responder's best-response value at the root, normalised by the weight of the hand
// pairs that can meet (0 when there is none): a mean over the deals that can happen.
float compute_best_response(const Solver& solver, Player player);

// Both players' root values under the average profile, in chips out of the starting pot:
// per-hand values weighted by the range and averaged over the hand pairs that can meet
// (so with no rake they add up to the pot); 0 and 0 when no pair can meet.
struct RootValues {
    float oop = 0.0f;
    float ip = 0.0f;
};
RootValues root_values(const Solver& solver);

// One exploitability check: both best responses and both current values (the players'
// values under the average profile, normalised like the best responses), and the gap in
// percent of the starting pot (values below 1 chip count as 1).
struct Exploitability {
    float br_oop = 0.0f;
    float br_ip = 0.0f;
    float value_oop = 0.0f;
    float value_ip = 0.0f;
    float percent = 0.0f;
};
// One walk of the tree: the two best responses and the profile values share every terminal
// (each is valued once for both players), so a check costs about one value traversal.
// Without rake the walk forms only OOP's profile values and IP's is the starting pot less
// OOP's (they add up to it). Reads the strategy sums only.
Exploitability compute_exploitability(Solver& solver);
// Tests compare the check's batched river subtrees with its recursion: off, every subtree
// takes check_into's recursion (on by default).
void set_check_batching_for_tests(bool on);

}  // namespace gto
