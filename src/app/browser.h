// The strategy browser's logic: figures of the browsed line, the colours and cells of the
// node grid, the focus and the inspector's values, and the steps that change the line. The
// node view itself is built once per navigation, off the UI thread, by the application
// (`current_node`); everything here only reads it, so a frame never walks the tree.
#pragma once

#include "gto-engine/src/node_view.h"
#include "src/spot/action_model.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvik {

class SolverApp;

enum class GridMode : uint8_t { Strategy = 0, Ev = 1, Equity = 2, Played = 3 };
enum class HandTableMode : uint8_t { Numbers = 0, Strategy = 1 };

// What the browser remembers between frames besides the line (which the app holds).
struct BrowserState {
    GridMode mode = GridMode::Strategy;
    std::optional<std::pair<int, int>> pinned;   // the inspector's subject when set
    std::optional<std::pair<int, int>> hovered;  // last frame's hovered cell
    HandTableMode table = HandTableMode::Numbers;
    uint8_t sort_column = 0;  // 0 the node's hand order, 1 WT, 2 PLAY%, 3 EQ, 4 EV
    bool sort_descending = false;
};

struct BrowserRgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const BrowserRgb&) const = default;
};

// The state after every step of `line` from the configuration's root.
LineState replay_line(const TreeConfig& config, std::span<const gto::ActionEdge> line);
// The line of the decision node the browser shows: `line` without its last step when that
// step ended the hand.
std::vector<gto::ActionEdge> node_line(const TreeConfig& config, std::span<const gto::ActionEdge> line);
// The STACKS card's chips behind: max(S − this street's contribution − half of what the
// pot grew by on earlier streets, 0), the half truncated toward zero.
std::array<int32_t, 2> remaining_stacks(const TreeConfig& config, const LineState& state);

// Pot, stacks behind, who acts and what they must call after `line` from the config's root.
struct LineFigures {
    int32_t pot = 0;                       // chips in the middle, current street included
    std::array<int32_t, 2> stacks{0, 0};   // chips behind, OOP and IP
    int32_t to_call = 0;
    double spr = 0.0;
    uint8_t street = 0;   // 0 flop, 1 turn, 2 river
    uint8_t to_act = 0;   // 0 OOP, 1 IP, 2 nobody
    uint8_t outcome = 3;  // 3 open, 2 showdown, 0/1 that player won by a fold
};
LineFigures line_figures(const TreeConfig& config, std::span<const gto::ActionEdge> line);

// The smaller stack behind over the pot; 0 when the pot is 0.
double stack_to_pot(std::array<int32_t, 2> stacks, int32_t pot);

// EV ramp: 0 chips (40,90,40), +50 and more (40,220,40), −50 and less (220,40,40).
BrowserRgb ev_colour(float ev_chips);
// Equity ramp: 0 red (200,40,40), 1 green (0,220,40).
BrowserRgb equity_colour(float equity);
// The action colour table: fold, check/call, bets by pot share, raises.
BrowserRgb action_colour(const gto::ActionEdge& edge);

// One cell of the 13 × 13 grid at the view's node.
struct GridCell {
    bool has_data = false;
    std::vector<float> mix;  // per action
    float ev = 0.0f;         // reach-weighted, chips
    float equity = 0.0f;     // reach-weighted, 0..1
    float reach = 0.0f;      // summed over the cell's hands
    size_t combos = 0;
};
GridCell grid_cell(const gto::NodeView& view, int row, int col);

// The segments of a mix to paint on a bar `width` wide (each part's share of the total):
// a segment 0.5 px wide or less is skipped and the next starts where the last painted ended.
struct Band {
    size_t index = 0;
    float x = 0, width = 0;
};
std::vector<Band> painted_bands(std::span<const float> parts, float width);
std::vector<size_t> painted_segments(std::span<const float> mix, float width = 100.0f);
// The grid's six strategy groups: fold; check and call; bets up to 50 %, 51–100 %, above
// 100 % of the pot; raises.
std::array<float, 6> strategy_groups(std::span<const float> mix, std::span<const gto::ActionEdge> actions);
BrowserRgb group_colour(size_t group);

// Focus toggle of the action-frequency rows: a click on the highlighted row (the same
// action, also when the focus came from the tree explorer's generated step with its own
// display text) clears the focus, any other click moves it.
void toggle_focus(std::optional<gto::ActionEdge>& focused, const gto::ActionEdge& clicked);
// The index of the focused action among the node's actions: only an equal action counts.
std::optional<size_t> focused_index(const std::optional<gto::ActionEdge>& focused,
                                    std::span<const gto::ActionEdge> actions);
std::vector<gto::ActionEdge> node_actions(const gto::NodeView& view);

// The chips the player to act has put in along `line`.
int32_t committed_chips(std::span<const gto::ActionEdge> line, uint8_t player);

// One hand of the inspector's table, valued: WT, PLAY% and EV by the focused action (or the
// strategy-weighted EV without one), EV after the zero baseline.
struct ComboValues {
    float weight = 0, equity = 0;
    std::optional<float> play, ev;
};
ComboValues combo_values(const gto::ClassCombo& combo, std::optional<size_t> focused, std::optional<size_t> fold,
                         bool zero_baseline, int32_t committed);
// The rows' order: column 0 keeps the node's order; 1..4 sort by WT, PLAY%, EQ, EV, stably,
// rows without a key last in both directions.
std::vector<size_t> sort_combo_rows(std::span<const ComboValues> rows, uint8_t column, bool descending);
// The class EV of the grid's EV mode: the reach-weighted class EV of the focused action,
// after the zero baseline; nothing without focus or data.
std::optional<float> class_focused_ev(const gto::NodeView& view, int row, int col, std::optional<size_t> focused,
                                      bool zero_baseline, int32_t committed);
std::optional<float> class_focused_play(const gto::NodeView& view, int row, int col, std::optional<size_t> focused);


// Appends the action to the line, clears the focus and re-navigates (a NEXT row's click).
void take_action(SolverApp& app, const gto::ActionEdge& edge);
// The NEXT rows: the solved node's actions when the line reaches a decision node, else the
// actions the browse configuration offers after the line; none once the hand is over.
std::vector<gto::ActionEdge> next_actions(const SolverApp& app);
// Cuts the line to its first `keep` steps (0 = the root).
void rewind_line(SolverApp& app, size_t keep);
// A click on the line card's step at position k: the line keeps its steps up to and
// including k; the browser re-navigates in any case.
void rewind_to_step(SolverApp& app, size_t k);

}  // namespace norvik
