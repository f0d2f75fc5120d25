// Between the engine's pooled tree and the file's node records. The writer encodes the
// live tree directly (no second copy of a big tree while saving); the reader rebuilds a
// live tree from checked records through the tree's own append calls, so the pools,
// interned labels and relative child links are the engine's as if it had built them.
#pragma once

#include "common/result.h"
#include "gto-engine/src/tree.h"
#include "src/solution_io/encoding.h"
#include "src/solution_io/model.h"

namespace norvik {

// Writes `tree` in exactly the bytes encode_stored_tree gives for its records.
void encode_engine_tree(PayloadWriter& w, const gto::Tree& tree);

// The file records of a live tree.
StoredTree stored_from_engine(const gto::Tree& tree);

// A live tree from records that passed validate_loaded_solution. A non-isomorphic chance
// node stored without weights and classes gets the plain ones (one card per class, weight
// 1), which is what such a tree always held. Errors instead of stopping when the records
// break an engine rule after all.
Result<gto::Tree> engine_from_stored(const StoredTree& stored);

}  // namespace norvik
