// Quantised strategy rows: a version-3 file keeps, per decision node, every hand's average
// strategy as bytes in 1/255 steps (action-major, a × hands + h), and nothing for other
// nodes. The last action of a hand takes the remainder so that a hand's bytes sum to 255
// whenever rounding allows; sums and scaling run in f64 so the bytes depend only on the
// proportions. Pure functions of their inputs, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace gto {
struct Solver;
}

namespace norvik {

// The per-hand bucket map of a river-bucketed node (one bucket id per hand).
struct BucketMap {
    std::span<const uint16_t> bucket_of_hand;
    uint16_t bucket_count = 0;
};

// Quantises one node's strategy-sum row `sums` (action-major, width = hands or buckets).
// `is_decision` and `num_actions` describe the node; `buckets`, when given, expands a
// per-bucket row to per-hand form first (only when the row length is a positive multiple
// of the bucket count). Returns an empty row unless the node is a decision node whose
// (expanded) row length is a positive multiple of its action count.
std::vector<uint8_t> quantize_strategy_row(std::span<const float> sums, bool is_decision, size_t num_actions,
                                           const BucketMap* buckets = nullptr);

// The byte row of node `node` (below the strategy store's node count) from the solver's
// strategy sums in whatever precision they are held, expanded per hand at a river-bucketed
// node. Pure: reads the solver only, so the writer runs it for all nodes in parallel.
std::vector<uint8_t> encode_solution_node(const gto::Solver& solver, size_t node);

}  // namespace norvik
