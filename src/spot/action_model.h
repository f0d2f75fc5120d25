// The action model: walks a line of betting from a TreeConfig alone, without a solved
// tree. `available_actions` lists what the player to act may do (with chip amounts and
// labels); `apply_action` plays one action and returns the next state. Everything here is
// a pure function of its arguments. Bet and raise sizes are floored in 64-bit integer
// arithmetic, so amounts may differ by a chip from the tree builder's rounded sizes; line
// navigation in a solved tree tolerates that.
//
// Lines (vectors of ActionEdge) are hash-map keys of the browser and the exports, so edge
// equality and hashing cover the same five fields.
#pragma once

#include "gto-engine/src/tree.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

using Player = gto::Player;

// What was done; Bet and Raise carry the pot percentage that produced them.
struct ActionKind {
    enum Tag : uint8_t { Check = 0, Fold = 1, Call = 2, Bet = 3, Raise = 4 };

    Tag tag = Check;
    uint32_t pct = 0;  // meaningful for Bet and Raise only

    bool has_pct() const { return tag == Bet || tag == Raise; }
    // The pct takes part only for Bet and Raise.
    bool operator==(const ActionKind& o) const { return tag == o.tag && (!has_pct() || pct == o.pct); }
};

// One step of a line.
struct ActionEdge {
    ActionKind kind;
    std::string label;    // "X", "F", "C", "B40", "R60"
    std::string display;  // "Check", "Call 720", "Bet 40%", "Raise to 2664 (all-in)", ...
    int32_t amount = 0;   // chips the actor adds with this action (a raise: call part included)
    Player player = Player::Oop;

    bool operator==(const ActionEdge&) const = default;
};

// The betting state after a line. Bytes rather than enums: 2 stands for "nobody"/"none".
struct LineState {
    std::array<int32_t, 2> contrib{0, 0};  // chips put in on the current street, by player
    int32_t pot = 0;         // starting pot plus completed streets; contrib not included
    uint32_t raises = 0;     // raises on the current street (saturating)
    uint8_t outcome = 3;     // 3 open, 2 showdown, 0/1 that player won by a fold
    uint8_t street = 0;      // 0 flop, 1 turn, 2 river
    uint8_t to_act = 0;      // 0 OOP, 1 IP, 2 nobody
    uint8_t aggressor = 2;   // last bettor/raiser on this street, 2 none
    uint8_t prev_aggressor = 2;
    bool check_made = false;  // a check on this street not yet followed by a bet

    bool operator==(const LineState&) const = default;
};

inline constexpr uint8_t kLineOpen = 3;
inline constexpr uint8_t kLineShowdown = 2;
inline constexpr uint8_t kNobody = 2;

// The state every line starts from: the flop, OOP to act, the config's starting pot.
LineState initial_line_state(const TreeConfig& config);

// The legal actions of the player to act, in order: Check then bets, or Fold, Call then
// raises; sizes are read with `readable_bet_sizes`, as the solve driver reads them. Empty
// when nobody can act or neither player has chips behind.
std::vector<ActionEdge> available_actions(const LineState& state, const TreeConfig& config);

// Plays one action (the tag of an ActionKind and the edge's amount) and returns the next
// state; a street closes after two checks or a call. Amounts are not checked against the
// stacks. A state with nobody to act, or an unknown tag, comes back unchanged.
LineState apply_action(const LineState& state, uint32_t kind_tag, int32_t amount);

// Record-style texts for log lines: `Bet { pct: 40 }`,
// `ActionEdge { kind: Check, label: "X", display: "Check", amount: 0, player: Oop }`.
std::string debug_text(const ActionKind& kind);
std::string debug_text(const ActionEdge& edge);

// Hashes agreeing with equality: kind tag, pct (Bet/Raise only), label, display, amount,
// player, in this order; a line hashes its edges in order.
size_t hash_value(const ActionEdge& edge);
size_t hash_value(const std::vector<ActionEdge>& line);

// Unicode white space at both ends removed (the characters Unicode calls White_Space).
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace norvik

template <>
struct std::hash<norvik::ActionEdge> {
    size_t operator()(const norvik::ActionEdge& e) const { return norvik::hash_value(e); }
};

template <>
struct std::hash<std::vector<norvik::ActionEdge>> {
    size_t operator()(const std::vector<norvik::ActionEdge>& line) const { return norvik::hash_value(line); }
};
