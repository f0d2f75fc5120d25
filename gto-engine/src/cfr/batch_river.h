// Batched river subtrees: the same DCFR step for a chance-free class child, done in three
// passes so that terminals can be valued up to eight at a time.
//
// The recursive traversal values each terminal as it meets it, one pass over the opponent's
// hands per terminal. Here a forward pass records every decision node's strategy and
// entering reaches and lists the terminals; a leaf pass values the showdowns of one board
// up to eight at a time (a walk valuing one player makes one pass over the runout's sweep
// plan per chunk, a walk valuing both one sweep of its showdown table) and the folds; a
// backward pass rebuilds the node values in the recursion's order and applies exactly the
// updates `cfr_traverse` would. Every float operation is the recursion's own, in the same
// order, so the two paths agree bit for bit.
//
// The recorded states and leaves live in per-thread lists indexed by visiting order (the
// backward pass visits nodes in the forward pass's order and checks the node index of each
// entry); all vectors come from the class task's `Workspace`, so a warm step allocates
// nothing. A step runs on one worker thread and starts no parallel work.
#pragma once

#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

// Per-thread lane buffers of the batched terminal passes (also used by the level-batched
// iteration). Lane-interleaved: hand h of lane j at h × lanes + j, card c of lane j at
// c × lanes + j.
struct BatchScratch {
    std::vector<float> lane_ip_reach, lane_oop_reach, lane_oop_values, lane_ip_values, lane_work_a, lane_work_b;
    std::vector<double> card_sums_a, card_sums_b, card_sums_c;
    // Every f32 buffer to at least hands × lanes entries, every f64 buffer to 52 × lanes;
    // new entries are zero; never shrinks.
    void grow(std::size_t hands, std::size_t lanes);
};

// Exclusive use of the calling thread's `BatchScratch` for one batch; a second borrow on
// the same thread while one is held panics.
class BatchScratchBorrow {
public:
    BatchScratchBorrow();
    ~BatchScratchBorrow();
    BatchScratchBorrow(const BatchScratchBorrow&) = delete;
    BatchScratchBorrow& operator=(const BatchScratchBorrow&) = delete;
    BatchScratch& operator*() { return *s_; }
    BatchScratch* operator->() { return s_; }

private:
    BatchScratch* s_;
};

// One Showdown terminal of a subtree. The reach views point at vectors that live in the
// step's workspace until the step ends; `slot` is the terminal's visiting position.
struct RiverShowdownLeaf {
    std::span<const float> oop_reach;
    std::uint64_t node = 0;
    std::uint32_t board_index = 0;
    std::array<std::int32_t, 2> contributions{};
    std::int32_t pot = 0;
    std::span<const float> ip_reach;
    std::uint32_t slot = 0;
    std::array<std::uint32_t, 2> reach_ids{};  // which recorded reach rows these are (RiverSubtree)
};

// One Fold terminal of a subtree.
struct RiverFoldLeaf {
    std::span<const float> oop_reach;
    std::uint64_t node = 0;
    std::array<std::int32_t, 2> contributions{};
    std::int32_t pot = 0;
    Player winner = Player::Oop;
    std::span<const float> ip_reach;
    std::uint32_t slot = 0;
    std::array<std::uint32_t, 2> reach_ids{};
    // The board of the showdown beside it when the folding player acted at its parent: the
    // folder's values then come from that showdown's sums (fold_beside_showdown).
    std::uint32_t beside_board = kNoBoard;
};

// A decision node as the forward pass saw it: the current strategy (n × hands of the acting
// player, action-major), the entering reaches, and the actions pruning skipped (bit a).
struct RiverDecisionState {
    std::uint64_t node = 0;
    std::span<const float> strategy;
    std::span<const float> oop_reach;
    std::span<const float> ip_reach;
    std::uint64_t skipped = 0;
};

// A terminal's value pair, filled by the leaf pass, in visiting order: lane `lane` of its
// chunk's lane-interleaved value rows (hand h at h × lanes + lane), which live in the step's
// workspace. `lanes` 0 means one value for every hand (a line the opponent never plays).
// A player whose values the walk does not form has no row (null).
struct RiverLeafValue {
    std::uint64_t node = 0;
    const float* oop = nullptr;
    const float* ip = nullptr;
    std::uint32_t lanes = 0;
    std::uint32_t lane = 0;
};

// The per-thread record of the subtree being stepped.
struct RiverSubtree {
    std::vector<RiverShowdownLeaf> showdowns;
    std::vector<RiverFoldLeaf> folds;
    std::vector<RiverDecisionState> river_decision_states;  // pre-order
    std::vector<RiverLeafValue> river_leaf_values;          // visiting order of the terminals
    std::vector<std::uint32_t> order;                       // leaf pass: showdowns by board
    // Reach rows get an id as the forward pass makes them (0 and 1: the step's own), so
    // terminals that share the opponent's row share its card sums and compatible reach.
    std::uint32_t reach_rows = 0;
    std::vector<const float*> compat;  // leaf pass: per reach id, the traverser's compatible reach
    std::vector<std::uint8_t> dead;    // per reach id: 1 zero everywhere, 2 not, 0 not yet known
    std::vector<std::uint8_t> compat_uses;  // leaf pass: per reach id, folds reading `compat` (2: more)
    std::vector<const float*> fold_rows;  // leaf pass: per fold, its values where a showdown chunk formed them
    std::vector<std::uint8_t> fold_taken;  // leaf pass: per fold, whether a chunk's lane values it
    std::size_t decision_cursor = 0;
    std::size_t leaf_cursor = 0;
    // The forward pass's regret rows, asked for a window ahead of the node it matches.
    RowPrefetchWindow regret_window;
    void clear();
};

// True when a chance-free class child takes the batched step: always (unless a test asks
// for the recursion, EngineOptions::river_recursion, and the switch is off), and only for
// solvers without river buckets (whose rows are actions × buckets). With buckets the
// regular traversal runs, and the first refusal of a switched-on step says so on standard
// error.
bool river_batch_applies(const Solver& solver);

// The batched step for chance-free node `node` with reaches already scaled for its class:
// writes the node's value pair into the outputs and updates its decision rows exactly as
// `cfr_traverse` would in the same walk mode (by default `update_walk`). Scratch comes from
// `ws` (rewound on return). Panics on a Chance node below `node`.
void river_batched_step_into(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                             std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out,
                             Workspace& ws, const WalkMode& mode);
// The same returning the value pair, with a leased workspace.
ValuePair river_batched_step(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                             std::span<const float> ip_reach);
ValuePair river_batched_step(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                             std::span<const float> ip_reach, const WalkMode& mode);

// The three passes, for callers that drive them one by one (the step above runs them in
// order on the calling thread's `RiverSubtree`). Reach views must outlive the subtree's use.
// `mode`, when given, lets the forward pass leave unread the strategy of a node whose player
// the walk does not value and whose reach is zero, as the recursion does.
void forward_river_subtree(const Solver& solver, std::size_t node, std::span<const float> oop_reach,
                           std::span<const float> ip_reach, RiverSubtree& sub, Workspace& ws,
                           const WalkMode* mode = nullptr);
void evaluate_river_leaves(const Solver& solver, RiverSubtree& sub, Workspace& ws);
// The leaf pass of a walk that forms only `traverser`'s values: lines the opponent never
// plays take their constant value, the folds' card sums and compatible reach are formed once
// per opponent reach row, and showdowns of one board are valued up to eight at a time for
// the traverser alone. Bit for bit the recursion's traverser values.
void evaluate_river_leaves_for(const Solver& solver, RiverSubtree& sub, Workspace& ws, Player traverser);
void backward_river_subtree(Solver& solver, std::size_t node, RiverSubtree& sub, std::span<float> oop_out,
                            std::span<float> ip_out, Workspace& ws, const WalkMode& mode);

// One chunk of up to 8 showdown terminals of one board, lane-interleaved: reads the lanes'
// reaches from `bs.lane_oop_reach` / `bs.lane_ip_reach` and writes both players' values
// into `oop_values` / `ip_values` (hands × lanes each, zeroed here); the other buffers of
// `bs` are working space. pots / contributions per lane.
void showdown_chunk_values(const Solver& solver, const ShowdownTable& table, std::size_t lanes,
                           std::span<const std::int32_t> pots, std::span<const std::array<std::int32_t, 2>> contributions,
                           BatchScratch& bs, std::span<float> oop_values, std::span<float> ip_values);
// The same for up to 8 fold terminals with their winners (every entry written).
void fold_chunk_values(const Solver& solver, std::size_t lanes, std::span<const std::int32_t> pots,
                       std::span<const std::array<std::int32_t, 2>> contributions, std::span<const Player> winners,
                       BatchScratch& bs, std::span<float> oop_values, std::span<float> ip_values);

}  // namespace gto
