// The spot setup card's GAME and BET SIZING sections: Pot, Stack, Rake % and Rake cap, the
// bet-sizing profile picker with its actions, the Flop/Turn/River street blocks, the Tree
// options block, and the Save bet sizing profile window. Values are clamped where they are
// committed or loaded, never because a block happens to be drawn: a closed block leaves its
// fields as they are.
#pragma once

#include "src/app/solver_app.h"

#include <optional>
#include <string>
#include <string_view>

namespace norvik::ui {

struct UiContext;

// Rake %: "{:.2f}%" of the rate × 100; typed text loses trailing "%" and white space and is
// divided by 100.
std::string format_rake_pct(double rate);
std::optional<double> parse_rake_pct(std::string_view text);
// "All-in at": at most one decimal ("75", "72.5").
std::string format_one_decimal(double v);

// Draws the GAME section (caption and both rows) at the cursor.
void show_game_section(SolverApp& app);
// Draws the BET SIZING section: picker, actions, street blocks and Tree options.
void show_bet_sizing_section(SolverApp& app, UiContext& ui);
// One collapsible block's header; returns whether the block is open (open until closed).
bool street_block_header(std::string_view title, bool with_player_captions);
// `cap_raise_all_in`: the tree forces the raise that reaches the cap all-in (see the Tree
// options), which an empty raise list still gets.
void show_street_block(std::string_view title, SizePair& bets, SizePair& raises, bool cap_raise_all_in);
void show_tree_options(TreeConfig& config);
// The section caption with its 2-point rule.
void section_header(std::string_view caption);

void show_save_profile_window(SolverApp& app, UiContext& ui);

}  // namespace norvik::ui
