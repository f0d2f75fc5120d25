// The spot's betting tree in two views, both generated from the browse configuration and
// annotated from the one line-frequency cache: the SOLVER card's TREE EXPLORER (indented
// rows; a click shows the node where the action is taken, with it focused) and the
// strategy view's game-tree panel (rows in three street lanes; a click shows the node
// after the action).
#pragma once

#include "src/app/line_frequencies.h"
#include "src/app/solver_app.h"

#include <optional>
#include <unordered_set>

namespace norvik::ui {

struct TreeClick {
    enum class Kind : uint8_t { Navigate = 0, Toggle = 1 } kind = Kind::Navigate;
    BrowseLine line;  // ends with the row's action
};

using LineSet = std::unordered_set<BrowseLine, BrowseLineHash>;

// The game-tree panel's expansion: depth 0 starts collapsed, deeper rows expanded, and
// membership in `toggled` flips that.
bool game_tree_expanded(const LineSet& toggled, const BrowseLine& child_line, uint32_t depth);
// The row's text in the TREE EXPLORER: the step, with "(41.7%)" when a frequency shows.
std::string explorer_row_text(const gto::ActionEdge& action, std::optional<float> freq, bool bb);

// One level of the game-tree rows (depth ≤ 24); the last click of the call or below it.
std::optional<TreeClick> show_game_tree_rows(const TreeConfig& config, const LineFrequencies* freqs,
                                             const LineSet& toggled, const LineState& state, BrowseLine& line,
                                             uint32_t depth, uint32_t street_start_depth, bool bb);
// Navigate: the row's line becomes the browsed line; Toggle flips the row's expansion.
void apply_tree_click(SolverApp& app, const std::optional<TreeClick>& click);

// The TREE EXPLORER section's body (the SOLVER card's host calls it).
void show_tree_explorer(SolverApp& app);
// One level of it (depth ≤ 12).
void show_tree_explorer_node(SolverApp& app, const LineState& state, BrowseLine& line, uint32_t depth);

}  // namespace norvik::ui
