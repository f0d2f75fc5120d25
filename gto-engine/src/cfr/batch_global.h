// Level-batched iteration: the terminal work of a whole iteration taken out of the
// recursion and run as flat parallel passes over batches of up to eight terminals.
//
// A forward pass pushes both reach vectors down the tree with the current strategy and
// parks them in the terminal rows of `sd_values` / `fold_values`; two parallel passes turn
// each batch's reaches into value pairs with the lane-interleaved kernels (one sweep of a
// board's showdown table serves eight showdown nodes); the regular traversal then runs in a
// walk mode with `batched_terminals` set and reads every terminal's values from those rows. Nothing is
// updated before the traversal, so the forward pass sees the traversal's strategies and the
// iteration's results equal the regular path's bit for bit. It trades memory (one reach/
// value row per terminal and player) for parallel terminal work beyond the chance fan-out.
#pragma once

#include "gto-engine/src/cfr/solver.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

// The forward pass from `node`: every Showdown / Fold row of `sd_values` / `fold_values`
// below it receives the node's reach vectors. Chance classes run in parallel on the current
// task arena. Reaches must have the players' hand counts.
void run_global_batch_iteration(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                                std::span<const float> ip_reach);

// Rewrites the Showdown rows of `sd_values` from reaches into value pairs, one batch (nodes
// of one board) per task on the current task arena.
void run_showdown_batches(Solver& solver, const std::vector<std::vector<std::uint32_t>>& batches,
                          std::size_t oop_hands, std::size_t ip_hands);
// The same for the Fold rows of `fold_values`; a non-Fold node in a batch panics.
void run_fold_batches(Solver& solver, const std::vector<std::vector<std::uint32_t>>& batches,
                      std::size_t oop_hands, std::size_t ip_hands);

// True when the next root traversal should be level-batched: the switch is on, the solver
// holds the batch rows (built by `from_live` while the switch was on) and there are no
// river buckets (whose rows
// the forward pass cannot read; the first such refusal in the process is reported on
// standard error and the regular traversal runs).
bool level_batched_applies(const Solver& solver);

// When `level_batched_applies`: runs the three passes for the root reaches and returns true
// (the caller then walks with `batched_terminals`; only a writing root walk asks). Otherwise
// does nothing and returns false.
bool prepare_level_batched_iteration(Solver& solver, std::span<const float> oop_reach,
                                     std::span<const float> ip_reach);

}  // namespace gto
