// EV grading (--grade-ev): prices the graded decisions of a played session against saved
// solutions. Decisions are grouped by solution file so each file is opened, and its EVs
// computed, once; at most one solved game is in memory at a time. Every decision either
// gets its EVs (big blinds) or an error text; no single decision stops the run. Results
// are collected first and written into the document after the last file, and the output
// file is replaced atomically at the very end, so a failed run never touches the input.
#pragma once

#include "common/text.h"
#include "common/result.h"
#include "gto-engine/src/cfr/solver.h"
#include "poker_eval/card.h"
#include "src/grade_ev/session.h"
#include "src/spot/tree_config.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvik {

// The hand's text with the higher card byte first, each card as rank and suit ("AhKd").
std::string format_combo(poker_eval::Card a, poker_eval::Card b);

// A rep card: exactly a rank character (2-9, T, J, Q, K, A) and a suit character (c, d, h,
// s), either case; nothing for anything else.
std::optional<poker_eval::Card> parse_rep_card(std::string_view text);

// The largest entry of an EV row, entries that are not numbers ignored; nothing when the
// row holds no number at all.
std::optional<float> best_row_value(std::span<const float> row);

// Whether the solver's action-EV cache holds any row.
bool has_action_evs(const gto::Solver& solver);

// Prices one decision in a solved game whose EV cache is filled; `config` is the saved
// spot's settings (its starting pot starts the line's pot state). Never throws.
GradeOutcome price_item(const gto::Solver& solver, const TreeConfig& config, const GradeItem& item);

// The whole run: reads `input`, prices every graded decision, writes the document to
// `output` (which may be `input`). Errors: "read json: {}", "parse json: {}", "decisions
// missing", "ser: {}", "write: {}"; on any of them no file has been changed.
Status run_grade_ev(const std::string& input, const std::string& output);

}  // namespace norvik
