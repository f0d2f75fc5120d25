/*
 * Writes and reads the version-3 records one field at a time, the meta record first and the solver
 * record after it. Fields carry no tag in the bytes, so each encoder and its decoder must visit
 * the same fields in the same order. Decoders chain their reads with &&, so the first failure ends
 * the whole decode and false travels up to the caller. The in_record calls along the way tell the
 * reader which part it is in.
 */
#include "src/solution_io/layout_v3.h"

namespace norvik {

namespace {

// Takes any two-part value that a structured binding can open; the OOP text goes first, and
// read_text_pair depends on that.
void write_text_pair(PayloadWriter& w, const auto& pair) {
    const auto& [oop, ip] = pair;
    w.write_text(oop);
    w.write_text(ip);
}
bool read_text_pair(PayloadReader& r, auto& pair) {
    auto& [oop, ip] = pair;
    return r.read_text(oop) && r.read_text(ip);
}

bool read_player(PayloadReader& r, uint8_t& out) {
    uint32_t v;
    // The bound of 2 lets only 0 or 1 through, so the narrowing below loses nothing; on failure
    // `out` keeps its old value.
    if (!r.read_variant_index(2, "Player", v)) return false;
    out = uint8_t(v);
    return true;
}

}  // namespace

void encode_tree_config(PayloadWriter& w, const TreeConfig& c, MetaForm form) {
    w.write_zigzag_i32(c.starting_pot);
    w.write_zigzag_i32(c.effective_stack);
    write_text_pair(w, c.flop_bets);
    write_text_pair(w, c.turn_bets);
    write_text_pair(w, c.river_bets);
    write_text_pair(w, c.flop_raises);
    write_text_pair(w, c.turn_raises);
    write_text_pair(w, c.river_raises);
    w.write_text(c.turn_donks);
    w.write_text(c.river_donks);
    w.write_varint(c.max_raises_per_street);
    w.write_bool(c.last_raise_is_all_in);
    w.write_f32(c.auto_all_in_threshold);
    w.write_f32(c.rake_rate);
    w.write_f32(c.rake_cap);
    w.write_varint(c.max_iterations);
    w.write_f32(c.target_exploit_pct);
    w.write_bool(c.use_compression);
    // Being last, the extra field makes the older form the current one plus a trailing bool. Read
    // with the wrong form, everything from oop_range on starts at the wrong place.
    if (form == MetaForm::Older099) w.write_bool(c.bucket_fallback);
}

bool decode_tree_config(PayloadReader& r, TreeConfig& c, MetaForm form) {
    bool ok = r.read_zigzag_i32(c.starting_pot) && r.read_zigzag_i32(c.effective_stack) &&
              read_text_pair(r, c.flop_bets) && read_text_pair(r, c.turn_bets) && read_text_pair(r, c.river_bets) &&
              read_text_pair(r, c.flop_raises) && read_text_pair(r, c.turn_raises) &&
              read_text_pair(r, c.river_raises) && r.read_text(c.turn_donks) && r.read_text(c.river_donks) &&
              r.read_varint_u32(c.max_raises_per_street) && r.read_bool(c.last_raise_is_all_in) &&
              r.read_f32(c.auto_all_in_threshold) && r.read_f32(c.rake_rate) && r.read_f32(c.rake_cap) &&
              r.read_varint_u32(c.max_iterations) && r.read_f32(c.target_exploit_pct) &&
              r.read_bool(c.use_compression);
    if (!ok) return false;
    if (form == MetaForm::Older099) return r.read_bool(c.bucket_fallback);
    // Assigned outright, so the result doesn't depend on what the caller's record held before.
    c.bucket_fallback = true;  // not stored by the current form
    return true;
}

void encode_meta(PayloadWriter& w, const SolutionMeta& m, MetaForm form) {
    w.write_varint(m.format_marker);
    w.write_varint(m.iterations);
    w.write_f32(m.exploitability);
    encode_tree_config(w, m.config, form);
    w.write_text(m.oop_range);
    w.write_text(m.ip_range);
    w.write_text(m.profile_name);
}

bool decode_meta(PayloadReader& r, SolutionMeta& m, MetaForm form) {
    return r.in_record("meta") && r.read_varint_u32(m.format_marker) && r.read_varint_u32(m.iterations) &&
           r.read_f32(m.exploitability) &&
           decode_tree_config(r, m.config, form) && r.read_text(m.oop_range) && r.read_text(m.ip_range) &&
           r.read_text(m.profile_name);
}

// The kind goes first because the decoder needs it to know which fields follow. A fold with player
// 1, pot 100, 50 committed by each side and no children writes the values 2, 1, 100, 50, 50, 0 in
// that order.
void encode_stored_node(PayloadWriter& w, const StoredNode& n) {
    w.write_varint(uint32_t(n.kind));
    switch (n.kind) {
        case StoredNodeKind::Decision:
            w.write_varint(n.player);
            w.write_varint(n.actions.size());
            for (const auto& a : n.actions) {
                w.write_varint(uint32_t(a.kind));
                w.write_text(a.label);
                w.write_zigzag_i32(a.amount);
            }
            break;
        case StoredNodeKind::Showdown: w.write_byte_list(n.cards); break;
        case StoredNodeKind::Fold: w.write_varint(n.player); break;
        case StoredNodeKind::Chance:
            w.write_byte_list(n.cards);
            // Weights and classes each carry their own count, so a record can hold lists of
            // unequal length; engine_from_stored compares them with the cards.
            w.write_varint(n.weights.size());
            for (uint32_t x : n.weights) w.write_varint(x);
            w.write_varint(n.classes.size());
            for (const auto& c : n.classes) w.write_byte_list(c);
            break;
    }
    w.write_zigzag_i32(n.pot);
    w.write_zigzag_i32(n.committed[0]);
    w.write_zigzag_i32(n.committed[1]);
    w.write_varint(n.children.size());
    for (uint64_t c : n.children) w.write_varint(c);
}

// Fills only the fields its kind uses and doesn't reset the others, so `n` should arrive freshly
// constructed.
bool decode_stored_node(PayloadReader& r, StoredNode& n) {
    uint32_t kind;
    // The bound must be checked before the cast: the switch has no default and `ok` starts true,
    // so an unknown kind would pass as a node with no fields of its own.
    if (!r.read_variant_index(kStoredNodeKinds, "NodeKind", kind)) return false;
    n.kind = StoredNodeKind(kind);
    bool ok = true;
    switch (n.kind) {
        case StoredNodeKind::Decision:
            ok = read_player(r, n.player) && r.read_list(n.actions, [](PayloadReader& rr, StoredAction& a) {
                uint32_t k;
                if (!rr.read_variant_index(kStoredActionKinds, "ActionType", k)) return false;
                a.kind = StoredActionKind(k);
                return rr.read_text(a.label) && rr.read_zigzag_i32(a.amount);
            });
            break;
        case StoredNodeKind::Showdown: ok = r.read_byte_list(n.cards); break;
        case StoredNodeKind::Fold: ok = read_player(r, n.player); break;
        case StoredNodeKind::Chance:
            ok = r.read_byte_list(n.cards) &&
                 r.read_list(n.weights, [](PayloadReader& rr, uint32_t& x) { return rr.read_varint_u32(x); }) &&
                 r.read_list(n.classes, [](PayloadReader& rr, std::vector<uint8_t>& c) { return rr.read_byte_list(c); });
            break;
    }
    // Testing `ok` first keeps these reads from running after a failed one above, when the
    // position no longer matches a field. Child indices are taken as read, since the size of the
    // node list isn't known here.
    return ok && r.read_zigzag_i32(n.pot) && r.read_zigzag_i32(n.committed[0]) &&
           r.read_zigzag_i32(n.committed[1]) &&
           r.read_list(n.children, [](PayloadReader& rr, uint64_t& c) { return rr.read_varint_u64(c); });
}

// Node count, nodes, then the tree-wide values; encode_engine_tree has to produce this same
// sequence from a live tree.
void encode_stored_tree(PayloadWriter& w, const StoredTree& t) {
    w.write_varint(t.nodes.size());
    for (const auto& n : t.nodes) encode_stored_node(w, n);
    w.write_zigzag_i32(t.starting_pot);
    w.write_f32(t.rake_rate);
    w.write_f32(t.rake_cap);
    w.write_bool(t.isomorphic);
}

bool decode_stored_tree(PayloadReader& r, StoredTree& t) {
    return r.in_record("tree") &&
           r.read_list(t.nodes, [](PayloadReader& rr, StoredNode& n) { return decode_stored_node(rr, n); }) &&
           r.read_zigzag_i32(t.starting_pot) && r.read_f32(t.rake_rate) && r.read_f32(t.rake_cap) &&
           r.read_bool(t.isomorphic);
}

void encode_combos(PayloadWriter& w, std::span<const gto::WeightedCombo> combos) {
    w.write_varint(combos.size());
    for (const auto& c : combos) {
        w.write_byte(c.c1);
        w.write_byte(c.c2);
        w.write_f32(c.weight);
    }
}

bool decode_combos(PayloadReader& r, std::vector<gto::WeightedCombo>& combos) {
    return r.read_list(combos, [](PayloadReader& rr, gto::WeightedCombo& c) {
        return rr.read_byte(c.c1) && rr.read_byte(c.c2) && rr.read_f32(c.weight);
    });
}

// Each row has its own count, so rows may differ in length or be empty: a row of three floats and
// an empty one give 2, 3, the three values, 0.
void encode_f32_rows(PayloadWriter& w, const std::vector<std::vector<float>>& rows) {
    w.write_varint(rows.size());
    for (const auto& row : rows) {
        w.write_varint(row.size());
        for (float v : row) w.write_f32(v);
    }
}

bool decode_f32_rows(PayloadReader& r, std::vector<std::vector<float>>& rows) {
    // The outer list reads one row per step and the inner one its values, with both counts taken
    // from the payload.
    return r.read_list(rows, [](PayloadReader& rr, std::vector<float>& row) {
        return rr.read_list(row, [](PayloadReader& r3, float& v) { return r3.read_f32(v); });
    });
}

void encode_byte_rows(PayloadWriter& w, const std::vector<std::vector<uint8_t>>& rows) {
    w.write_varint(rows.size());
    for (const auto& row : rows) w.write_byte_list(row);
}

bool decode_byte_rows(PayloadReader& r, std::vector<std::vector<uint8_t>>& rows) {
    return r.read_list(rows, [](PayloadReader& rr, std::vector<uint8_t>& row) { return rr.read_byte_list(row); });
}

// The order here is the file layout. Moving a field would make existing version-3 files
// unreadable, as decode_v3_solver finds fields by position alone.
void encode_v3_solver(PayloadWriter& w, const SerializableSolverV3& s) {
    encode_stored_tree(w, s.tree);
    w.write_byte_list(s.board);
    encode_combos(w, s.oop_combos);
    encode_combos(w, s.ip_combos);
    encode_byte_rows(w, s.strategy_rows);
    w.write_varint(s.iteration_counter);
}

bool decode_v3_solver(PayloadReader& r, SerializableSolverV3& s) {
    // Each in_record call comes just before the reads it names, so a failure is reported under the
    // right part; the tree names itself inside decode_stored_tree.
    return decode_stored_tree(r, s.tree) && r.in_record("board") && r.read_byte_list(s.board) &&
           r.in_record("OOP hands") && decode_combos(r, s.oop_combos) && r.in_record("IP hands") &&
           decode_combos(r, s.ip_combos) && r.in_record("strategy rows") && decode_byte_rows(r, s.strategy_rows) &&
           r.in_record("iteration counter") && r.read_varint_u64(s.iteration_counter);
}

void encode_v3_payload(PayloadWriter& w, const SolutionMeta& meta, const SerializableSolverV3& s, MetaForm form) {
    encode_meta(w, meta, form);
    encode_v3_solver(w, s);
}

// True means that each field was decoded, not that the payload is used up; a caller trying both
// forms must also check that nothing is left over. After false, both records may be partly filled.
bool decode_v3_records(PayloadReader& r, MetaForm form, SolutionMeta& meta, SerializableSolverV3& s) {
    return decode_meta(r, meta, form) && decode_v3_solver(r, s);
}

LoadedSolution loaded_from_v3(SolutionMeta meta, SerializableSolverV3 s) {
    // Leaves strategy_rows in place for the move below; float_rows and ev_lists stay empty, as
    // this version has no such data.
    LoadedSolution l = loaded_shared_fields(std::move(meta), s);
    l.byte_rows = std::move(s.strategy_rows);
    return l;
}

}  // namespace norvik
