// The file model: plain records that mirror exactly what a solution file holds, field by
// field, independent of the engine's live types. Decoders fill these and the structure
// check runs over them, so nothing from a file reaches the engine before it is whole and
// consistent; the rebuild then turns them into a live solver.
#pragma once

#include "src/spot/tree_config.h"

#include "gto-engine/src/cfr/hands.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace norvik {

// Record 1 of every payload: the spot's settings and texts, as the saving caller gives them.
struct SolutionMeta {
    uint32_t format_marker = 1;  // 1 in every file written; passed through unchanged
    uint32_t iterations = 0;
    float exploitability = std::numeric_limits<float>::quiet_NaN();  // % of the pot; NaN when unknown
    TreeConfig config{};
    std::string oop_range;
    std::string ip_range;
    std::string profile_name;
};

// Stored action kinds (the engine's numbering).
enum class StoredActionKind : uint8_t { Check = 0, Bet = 1, Fold = 2, Call = 3, Raise = 4 };
inline constexpr uint32_t kStoredActionKinds = 5;

struct StoredAction {
    StoredActionKind kind = StoredActionKind::Check;
    std::string label;
    int32_t amount = 0;
    bool operator==(const StoredAction&) const = default;
};

enum class StoredNodeKind : uint8_t { Decision = 0, Showdown = 1, Fold = 2, Chance = 3 };
inline constexpr uint32_t kStoredNodeKinds = 4;

// One node; the fields of the kind not in use stay empty.
struct StoredNode {
    StoredNodeKind kind = StoredNodeKind::Decision;
    uint8_t player = 0;                      // Decision: to act; Fold: the winner (0 OOP, 1 IP)
    std::vector<StoredAction> actions;       // Decision
    std::vector<uint8_t> cards;              // Showdown: the line's dealt cards; Chance: representatives
    std::vector<uint32_t> weights;           // Chance: one per class
    std::vector<std::vector<uint8_t>> classes;  // Chance: physical cards per class
    int32_t pot = 0;
    std::array<int32_t, 2> committed{0, 0};  // OOP, IP since the root
    std::vector<uint64_t> children;
    bool operator==(const StoredNode&) const = default;
};

struct StoredTree {
    std::vector<StoredNode> nodes;
    int32_t starting_pot = 0;
    float rake_rate = 0.0f;
    float rake_cap = 0.0f;
    bool isomorphic = false;
};

// Version-3 solver record: per node one quantised strategy row (b / 255 per hand and action).
struct SerializableSolverV3 {
    StoredTree tree;
    std::vector<uint8_t> board;
    std::vector<gto::WeightedCombo> oop_combos;  // stored as lower card, higher card, weight
    std::vector<gto::WeightedCombo> ip_combos;
    std::vector<std::vector<uint8_t>> strategy_rows;
    uint64_t iteration_counter = 0;
};

// Version-2 solver record (read only): full f32 rows instead of byte rows.
struct SerializableSolverV2 {
    StoredTree tree;
    std::vector<uint8_t> board;
    std::vector<gto::WeightedCombo> oop_combos;
    std::vector<gto::WeightedCombo> ip_combos;
    std::vector<std::vector<float>> discarded_rows;  // decoded, then dropped: nothing reads it
    std::vector<std::vector<float>> strategy_sum_rows;
    uint64_t iteration_counter = 0;
    std::vector<std::vector<float>> first_ev_rows;   // node values cache
    std::vector<std::vector<float>> second_ev_rows;  // action values cache
};

// What both decoders yield before the rebuild.
struct LoadedSolution {
    SolutionMeta meta;
    StoredTree tree;
    std::vector<uint8_t> board;
    std::vector<gto::WeightedCombo> oop_combos;
    std::vector<gto::WeightedCombo> ip_combos;
    std::vector<std::vector<float>> float_rows;    // version 2 strategy sums; empty for version 3
    std::vector<std::vector<uint8_t>> byte_rows;   // version 3 strategy rows; empty for version 2
    std::array<std::vector<std::vector<float>>, 2> ev_lists;  // version 2 only
    uint64_t iteration_counter = 0;
};

}  // namespace norvik
