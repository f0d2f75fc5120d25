// The strategy browser's logic: figures of the browsed line, the colours and cells of the
// node grid, and the steps that change the line. The node view itself is built once per
// navigation by the application (`current_node`); everything here only reads it, so a
// frame never walks the tree.
#pragma once

#include "gto-engine/src/node_view.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvik {

class SolverApp;

enum class GridMode : uint8_t { Strategy = 0, Ev = 1, Equity = 2 };

// What the browser remembers between frames besides the line (which the app holds).
struct BrowserState {
    GridMode mode = GridMode::Strategy;
    std::optional<std::pair<int, int>> pinned;   // the inspector's subject when set
    std::optional<std::pair<int, int>> hovered;  // last frame's hovered cell
};

struct BrowserRgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const BrowserRgb&) const = default;
};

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

// EV ramp: 0 chips grey, +50 and more (40,220,40), −50 and less (220,40,40).
BrowserRgb ev_colour(float ev_chips);
// Equity ramp: 0 red, 0.5 grey, 1 green (the EV ramp's ends).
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

// The segments of a mix to paint: frequencies of 0.5 percentage points or less are skipped.
std::vector<size_t> painted_segments(std::span<const float> mix);

// The label of an action row: the step's long label and its overall frequency.
std::string action_row_label(const gto::ActionEdge& edge, float freq);

// Steps into action `index` of the current node; false when there is no such action.
bool step_into(SolverApp& app, size_t index);
// Cuts the line to its first `keep` steps (0 = the root).
void rewind_line(SolverApp& app, size_t keep);

}  // namespace norvik
