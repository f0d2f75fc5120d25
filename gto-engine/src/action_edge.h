// One step of a line of betting, as the engine reads and writes it.
//
// The application's action model walks lines without a tree; the walker replays such
// lines in a solved tree and the node views hand labelled steps back. The engine cannot
// depend on the application layer, so the step record lives here with exactly the shape
// the action model uses (same fields in the same order, same tag numbering, same
// equality); the application can alias it or convert field by field.
#pragma once

#include "gto-engine/src/tree.h"

#include <cstdint>
#include <string>

namespace gto {

// What was done; Bet and Raise carry the pot percentage that produced them.
struct ActionKind {
    enum Tag : std::uint8_t { Check = 0, Fold = 1, Call = 2, Bet = 3, Raise = 4 };

    Tag tag = Check;
    std::uint32_t pct = 0;  // meaningful for Bet and Raise only

    bool has_pct() const { return tag == Bet || tag == Raise; }
    bool operator==(const ActionKind& o) const { return tag == o.tag && (!has_pct() || pct == o.pct); }
};

// One step of a line: short label ("X", "B33"), long label ("Bet 50"), the chips the actor
// adds with it (a raise: call part included) and who acts.
struct ActionEdge {
    ActionKind kind;
    std::string label;
    std::string display;
    std::int32_t amount = 0;
    Player player = Player::Oop;

    bool operator==(const ActionEdge&) const = default;
};

}  // namespace gto
