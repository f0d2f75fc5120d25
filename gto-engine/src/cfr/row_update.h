#pragma once
// Row updates shared by the decision-node kernels of every traversal (full, batched river,
// chance-sampled). A node's row is edited as f32: in place when the store holds 32-bit rows,
// otherwise decoded into workspace scratch and encoded back once the edit is done. Keeping the
// fetch/write-back in one place means every traversal encodes 16-bit rows the same way.

#include "gto-engine/src/concurrent_regrets.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/kernels.h"

#include <cstddef>
#include <span>

namespace gto {

// A node's row as editable f32 entries; `decoded` rows live in workspace scratch and must be
// written back with `commit_row`.
struct EditableRow {
    float* data = nullptr;
    bool decoded = false;
};

// The node's row of `len` entries: in place for a 32-bit store, decoded into `ws` scratch
// otherwise (the scratch lives until the caller's WorkspaceScope ends).
inline EditableRow editable_row(RegretStore& store, std::size_t node, std::size_t len, Workspace& ws) {
    if (ConcurrentRegrets* f = store.f32()) return {f->row(node), false};
    std::span<float> buf = ws.floats(len);
    store.decode_row(node, buf);
    return {buf.data(), true};
}

// The node's row of `len` entries for reading only: in place for a 32-bit store, decoded
// into `ws` scratch otherwise.
inline std::span<const float> readable_row(const RegretStore& store, std::size_t node, std::size_t len,
                                           Workspace& ws) {
    if (const ConcurrentRegrets* f = store.f32()) return std::span<const float>(f->row(node), len);
    std::span<float> buf = ws.floats(len);
    store.decode_row(node, buf);
    return buf;
}

// Writes a decoded row back into its store; a no-op for rows edited in place.
inline void commit_row(RegretStore& store, std::size_t node, const EditableRow& row, std::size_t len) {
    if (row.decoded) write_node(store, node, std::span<const float>(row.data, len));
}

// Runs `edit(float* row)` on the node's row of `len` entries and stores the result.
template <class Edit>
inline void with_editable_row(RegretStore& store, std::size_t node, std::size_t len, Workspace& ws, Edit&& edit) {
    const EditableRow row = editable_row(store, node, len, ws);
    edit(row.data);
    commit_row(store, node, row, len);
}

// One action's regret update with the kernel the solver's current scheme selects:
// `r` regrets, `c` the action's values, `v` the node's values.
inline void update_regret_row(const DiscountState& s, std::span<float> r, std::span<const float> c,
                              std::span<const float> v) {
    if (s.dcfr_plus)
        dcfr_plus_row(r, c, v, s.pos_discount);
    else if (s.cfr_plus)
        cfr_plus_row(r, c, v);
    else
        dcfr_row(r, c, v, s.pos_discount, s.neg_discount);
}

}  // namespace gto
