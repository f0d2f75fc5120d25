// The structure check between decoding and rebuilding. A file that decodes cleanly can
// still be damaged or hand-made (a child index past the end, a row of the wrong length);
// the engine trusts its inputs, so everything it would index is checked here first and a
// bad file is refused with a message naming the node and the fault.
#pragma once

#include "common/result.h"
#include "src/solution_io/model.h"

namespace norvik {

// Row lengths the live solver gives node `i` without river buckets: actions × the acting
// player's hand count at a decision node, 0 elsewhere.
uint64_t expected_row_len(const LoadedSolution& s, size_t node);

// Checks the tree (forward, in-range children, every non-root node with exactly one parent,
// per-kind list lengths, cards below 52), the board and both hand lists, and the rows:
// version 3 needs one byte row per node of its node's length; version 2 needs at most one
// strategy row per node, each empty or of its node's length, and EV lists that are empty or
// hold one row per node of the right length. Errors read "node {}: …", "board: …" etc.
Status validate_loaded_solution(const LoadedSolution& s, uint32_t version);

}  // namespace norvik
