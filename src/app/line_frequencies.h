// The line-frequency cache: for every line of the spot's betting tree (generated from the
// solved game's configuration) that the solved game can be navigated along, the overall
// frequency of each action at the node it reaches. The tree explorer and the game-tree
// panel read the one map; it is built once per game, board and configuration, off the UI
// thread, and never per frame.
#pragma once

#include "common/channel.h"
#include "gto-engine/src/action_edge.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/walker.h"
#include "src/spot/action_model.h"
#include "src/spot/tree_config.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvik {

using BrowseLine = std::vector<gto::ActionEdge>;

struct BrowseLineHash {
    size_t operator()(const BrowseLine& line) const;
};

// What the cache keeps for one line: the solved node's own actions and their frequencies.
struct NodeFrequencies {
    std::vector<gto::ActionEdge> actions;
    std::vector<float> freqs;
};
using LineFrequencies = std::unordered_map<BrowseLine, NodeFrequencies, BrowseLineHash>;

gto::ActionEdge to_engine_edge(const ActionEdge& e);
// The actions the configuration offers after `state`, as line steps.
std::vector<gto::ActionEdge> generated_actions(const LineState& state, const TreeConfig& config);
// The same action: kind, player, and amount within the one chip by which the tree builder's
// rounded sizes may differ from the configuration's floored ones.
bool same_action(const gto::ActionEdge& a, const gto::ActionEdge& b);
bool same_line(std::span<const gto::ActionEdge> a, std::span<const gto::ActionEdge> b);

// The frequency shown on generated action `i` of a node: only when the solved node's
// action at that index is the same action.
std::optional<float> row_frequency(const NodeFrequencies* entry, size_t i, const gto::ActionEdge& generated);
const NodeFrequencies* find_frequencies(const LineFrequencies* map, const BrowseLine& line);

// The reach-weighted overall mix at the walker's decision node (what compute_action_mix
// gives for its node view, without the view's equity pass).
std::vector<float> node_action_mix(const gto::Walker& walker);

// Adds an entry for `line` and for every line below it that the game can be navigated
// along (each from the root, with the board's turn and river at chance nodes). No depth
// limit: the recursion ends at terminal states. `stop` ends the walk early.
void navigate_action_path(const gto::Solver& game, const TreeConfig& config, const gto::NavBoard& board,
                          const LineState& state, BrowseLine& line, LineFrequencies& map,
                          const std::atomic<bool>* stop = nullptr);

// A cache build running on its own thread. The result carries the generation it was
// started with; the receiver drops any other.
struct LineFrequencyResult {
    uint64_t generation = 0;
    std::optional<LineFrequencies> map;
    std::string error;
    double ms = 0.0;
};
struct LineFrequencyBuild {
    uint64_t generation = 0;
    std::optional<Channel<LineFrequencyResult>::Receiver> rx;
    std::shared_ptr<std::atomic<bool>> stop;
};
// Starts the build; every exception on the thread becomes the result's error, and the
// result's send wakes the window's loop.
LineFrequencyBuild start_line_frequency_build(std::shared_ptr<const gto::Solver> game, TreeConfig config,
                                              gto::NavBoard board, uint64_t generation);

}  // namespace norvik
