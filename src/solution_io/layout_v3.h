// The version-3 payload, field by field: a SolutionMeta record, then the solver record
// (tree, board, both hand lists, one byte strategy row per node, the iteration counter).
// The records shared with version 2 (meta, tree, hand lists) are encoded here too.
//
// The first record also has an older form whose TreeConfig carries a 19th field
// (`bucket_fallback`); records hold no counts, so the forms are told apart only by trying
// one and checking that the decode ends exactly at the end of the payload.
#pragma once

#include "src/solution_io/encoding.h"
#include "src/solution_io/model.h"

#include <span>
#include <utility>

namespace norvik {

// Which form of the first record: the current 18-field configuration, or the older
// 19-field one (`SolutionMeta099` / `TreeConfig099`).
enum class MetaForm : uint8_t { Current, Older099 };

void encode_tree_config(PayloadWriter& w, const TreeConfig& cfg, MetaForm form);
// The current form sets `bucket_fallback` to true; the older one reads it from the file.
bool decode_tree_config(PayloadReader& r, TreeConfig& cfg, MetaForm form);

void encode_meta(PayloadWriter& w, const SolutionMeta& meta, MetaForm form = MetaForm::Current);
bool decode_meta(PayloadReader& r, SolutionMeta& meta, MetaForm form);

void encode_stored_node(PayloadWriter& w, const StoredNode& node);
bool decode_stored_node(PayloadReader& r, StoredNode& node);
void encode_stored_tree(PayloadWriter& w, const StoredTree& tree);
bool decode_stored_tree(PayloadReader& r, StoredTree& tree);

// Entries as lower card, higher card, weight (the list order is kept).
void encode_combos(PayloadWriter& w, std::span<const gto::WeightedCombo> combos);
bool decode_combos(PayloadReader& r, std::vector<gto::WeightedCombo>& combos);

void encode_f32_rows(PayloadWriter& w, const std::vector<std::vector<float>>& rows);
bool decode_f32_rows(PayloadReader& r, std::vector<std::vector<float>>& rows);
void encode_byte_rows(PayloadWriter& w, const std::vector<std::vector<uint8_t>>& rows);
bool decode_byte_rows(PayloadReader& r, std::vector<std::vector<uint8_t>>& rows);

void encode_v3_solver(PayloadWriter& w, const SerializableSolverV3& s);
bool decode_v3_solver(PayloadReader& r, SerializableSolverV3& s);

// Both records of a version-3 payload (the writer never uses the older form).
void encode_v3_payload(PayloadWriter& w, const SolutionMeta& meta, const SerializableSolverV3& s,
                       MetaForm form = MetaForm::Current);
bool decode_v3_records(PayloadReader& r, MetaForm form, SolutionMeta& meta, SerializableSolverV3& s);

// The reader's record with the fields every solver record version shares (tree, board,
// hand lists, iteration counter) moved in; the version's own rows are the caller's.
template <typename SolverRecord>
LoadedSolution loaded_shared_fields(SolutionMeta meta, SolverRecord& s) {
    LoadedSolution l;
    l.meta = std::move(meta);
    l.tree = std::move(s.tree);
    l.board = std::move(s.board);
    l.oop_combos = std::move(s.oop_combos);
    l.ip_combos = std::move(s.ip_combos);
    l.iteration_counter = s.iteration_counter;
    return l;
}

// The reader's common record from decoded version-3 records (byte rows, no EV rows).
LoadedSolution loaded_from_v3(SolutionMeta meta, SerializableSolverV3 s);

}  // namespace norvik
