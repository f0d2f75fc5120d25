// Average strategies and the EV cache of a solved spot.
//
// `average_strategy` is the strategy the program presents as the solution (per hand, per
// action). `compute_evs` fills the solver's EV cache in one recursive pass under that
// average profile: for every Decision node the acting player's value of each hand for each
// action (`action_values`, at the strategy store's precision), in the engine's counterfactual
// chips (net of the player's own contributions since the root, rake deducted, weighted by
// the opponent's reach and the chance factors; nothing is normalised here — the node views
// do that). Work fans out only at the first Chance node on each path (one task per class)
// and chance results are combined in class order, so the cache does not depend on the
// number of workers. Each Decision node with more than one action is written exactly once,
// behind one lock; a single-action node over a subtree without rows (the check-only streets
// after an all-in) gets none, its value is formed when read (`node_action_values`). A node's
// own value is not stored: `node_ev_row` forms it from the action values and the average
// strategy when it is read, which keeps the cache to one row per node.
#pragma once

#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace gto {

// Per-hand action probabilities of a Decision node, hand-major: entry h × A + a over the
// acting player's hands (every hand of a river-bucketed node gets its bucket's column).
// A hand whose strategy sums total is not above 0 gets 1/A for every action.
// Panics "not a decision node" at any other node.
std::vector<float> average_strategy(const Solver& solver, std::size_t node);

// The EV store under construction, and the lock that guards it.
struct EvStorePair {
    EvStore action_values;
};
struct LockedEvStores {
    std::mutex lock;
    EvStorePair stores;
    // Also store the rows of single-action nodes (the full layout the readers reproduce).
    bool keep_fixed_rows = false;
    // Store nothing (a walk wanted only for its values).
    bool drop_rows = false;
};

// Replaces the solver's action_values with a fresh cache (16-bit rows when
// the strategy sums are 16-bit, else 32-bit). Needs the solver exclusively; runs on the
// caller's task arena and returns when the whole tree is done.
void compute_evs(Solver& solver);

// The recursion behind compute_evs: the value pair (OOP, IP) of `node` for the given reach
// vectors, storing the rows of every Decision node below it into `stores`. With
// `split_chance` the first Chance node met runs its classes as parallel tasks; below it all
// runs sequentially. Reach vectors must have the players' hand counts (panics otherwise).
ValuePair compute_node_evs(const Solver& solver, std::size_t node, std::span<const float> oop_reach,
                           std::span<const float> ip_reach, LockedEvStores& stores, bool split_chance);

// A Decision node's cached action values (action-major, as stored; per bucket at a
// river-bucketed node), empty without an EV cache or at any other node. A single-action node
// without a row gets its one value formed here from its subtree under the pass's reaches,
// the very numbers a stored row would hold (at the cache's precision).
std::vector<float> node_action_values(const Solver& solver, std::size_t node);

// A Decision node's value row under the average profile, formed from its cached action
// values: Σ_a σ(a) × value(a) per column, added in action order from 0 (the sum the EV pass
// forms, so 32-bit rows give its very bits). One entry per hand, or per bucket at a
// river-bucketed node; empty without a cached row or at any other node.
std::vector<float> node_ev_row(const Solver& solver, std::size_t node);

// One value per bucket: the reach-weighted mean of the bucket's hands' values, the plain
// mean when their reach sums (`bucket_reach`) are not above 0, 0 for a bucket without hands.
// `map` gives each hand's bucket (below `bucket_count`); `bucket_hands` the hands per bucket.
std::vector<float> bucket_average(std::span<const std::uint16_t> map, std::uint16_t bucket_count,
                                  std::span<const float> reach, std::span<const float> bucket_reach,
                                  std::span<const std::uint32_t> bucket_hands, std::span<const float> values);

}  // namespace gto
