// One node of a solved spot as the browser, the exports and the EV grading see it.
//
// `build_node_view` turns a walker's node into per-hand lists (average strategy, reach,
// EV and per-action EV from the EV cache, showdown equity against the opponent's range
// here) plus the node's actions labelled as line steps. The small aggregations fold a view
// into one hand-class cell of the 13 × 13 grid, the overall action mix, or a cell's hands.
//
// EVs are the cache's counterfactual values divided by the opponent reach that is
// compatible with each hand (opponent hands sharing a card with it cannot be there), so
// they read as chips: a fold is worth exactly minus what the hand already committed. On a
// suit-isomorphic tree every per-hand result is reported in the real board's suits (the
// walker's relabelling undone); class grids are suit-blind and so unaffected.
#pragma once

#include "gto-engine/src/action_edge.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/walker.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace gto {

struct NodeView {
    std::vector<std::pair<ActionEdge, std::uint64_t>> actions;  // labelled step, child position
    std::vector<float> strategy;  // action-major: a × n + h
    std::vector<float> reach;     // the acting player's reach per hand
    std::vector<std::array<Card, 2>> combos;  // per hand, in the real board's suits
    std::vector<float> combo_evs;             // per hand, chips (empty without an EV cache)
    std::vector<float> combo_equity;          // per hand, 0..1
    std::vector<std::vector<float>> combo_action_evs;  // per hand, per action, chips
    Player player = Player::Oop;
};

// One hand of a grid cell.
struct ClassCombo {
    std::vector<float> strategy;
    std::vector<float> action_evs;
    float reach = 0.0f;
    float equity = 0.0f;
    Card c1 = 0;
    Card c2 = 0;
};

// The view of the walker's node. `pot` (chips at the node as the caller's line knows it)
// only sets the percentages of bet and raise labels. At a Chance, Showdown or Fold node
// only `actions` is filled (a Chance node's classes labelled "?") and `player` is Oop.
NodeView build_node_view(const Walker& walker, std::int32_t pot);

// The line step of one node action: "F"/"Fold", "X"/"Check", "C"/"Call 50", "B33"/"Bet 50",
// "R60"/"Raise to 240", all-ins "A900" with "Bet 900 (all-in)" (a Bet) or, where a call is
// offered, "Raise to 900 (all-in)" (a Raise); a card "?"/"?". Percentages of `pot` round
// half away from zero; 0 when pot ≤ 0.
ActionEdge format_action_label(const NodeAction& action, std::span<const NodeAction> node_actions, Player player,
                               std::int32_t pot);

// Showdown equity of every hand of both players from `node` on, for the given reaches:
// at a decision the first non-fold child is followed (no strategy applied), folds give 0.
// Each equity is the hand's win share (ties count half) over the compatible opponent reach,
// both summed over the deals that can come, so it is the probability of winning against
// the opponent's range at the node. Sequential on the calling thread; reach vectors must
// have the players' hand counts.
ValuePair compute_browse_values(const Solver& solver, std::size_t node, std::span<const float> oop_reach,
                                std::span<const float> ip_reach);

// Grid cell (row, col) of a hand: pairs on the diagonal, suited above it, offsuit below.
std::pair<int, int> class_cell(Card c1, Card c2);

// The cell's reach-weighted action frequencies; nothing when no hand of the cell has
// positive reach.
std::optional<std::vector<float>> aggregate_class_grid(const NodeView& view, int row, int col);
// The reach-weighted action frequencies over all hands (zeros when no reach at all).
std::vector<float> compute_action_mix(const NodeView& view);
// The cell's hands with positive reach, in hand order.
std::vector<ClassCombo> collect_class_combos(const NodeView& view, int row, int col);
// The cell's reach-weighted frequency of action `action`; nothing without reach.
std::optional<float> sum_class_action_frequency(const NodeView& view, int row, int col, std::size_t action);

}  // namespace gto
