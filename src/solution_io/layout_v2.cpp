/*
 * Decodes a version-2 payload held in memory and turns it into the same LoadedSolution that
 * version 3 yields, borrowing the shared record decoders from layout_v3.cpp.
 */
#include "src/solution_io/layout_v2.h"

#include "src/solution_io/layout_v3.h"

namespace norvik {

// Reads in file order and stops at the first failure. The dropped rows must still be decoded,
// because the fields after them can only be found by reading past them.
bool decode_v2_solver(PayloadReader& r, SerializableSolverV2& s) {
    return decode_stored_tree(r, s.tree) && r.read_byte_list(s.board) && decode_combos(r, s.oop_combos) &&
           decode_combos(r, s.ip_combos) && decode_f32_rows(r, s.discarded_rows) &&
           decode_f32_rows(r, s.strategy_sum_rows) && r.read_varint_u64(s.iteration_counter) &&
           decode_f32_rows(r, s.first_ev_rows) && decode_f32_rows(r, s.second_ev_rows);
}

Result<std::pair<SolutionMeta, SerializableSolverV2>> decode_v2_payload(std::span<const uint8_t> bytes,
                                                                       uint64_t budget) {
    MemoryReader r(bytes);
    r.set_budget(budget);
    std::pair<SolutionMeta, SerializableSolverV2> out;
    if (!decode_meta(r, out.first, MetaForm::Current) || !decode_v2_solver(r, out.second)) {
        return err_text(r.error_text());
    }
    return out;
}

LoadedSolution loaded_from_v2(SolutionMeta meta, SerializableSolverV2 s) {
    // Moves out only the shared fields, so the row tables in s are still intact for the moves
    // below.
    LoadedSolution l = loaded_shared_fields(std::move(meta), s);
    l.float_rows = std::move(s.strategy_sum_rows);
    l.ev_lists[0] = std::move(s.first_ev_rows);
    l.ev_lists[1] = std::move(s.second_ev_rows);
    return l;  // s.discarded_rows goes with s
}

}  // namespace norvik
