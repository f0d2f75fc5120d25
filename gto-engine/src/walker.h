// Walking a solved tree: a `Walker` stands on one node and carries every hand's reach.
//
// The browser, the exports and the EV grading all reach a node the same way: `navigate`
// replays a line of betting (`ActionEdge`s from the action model) and the board's turn and
// river cards from the root. The action model floors its sizes where the tree builder
// rounds them, so bets and raises match within one chip, with the nearest size as a logged
// fallback. On a suit-isomorphic tree a dealt card stands for its class's representative;
// the walker keeps the suit relabelling that dealing implies (real suit → tree suit), so
// everything a view reports per hand can be given back in the real board's suits.
//
// Walkers only read the solver; any number may stand on one solver on any threads. Every
// failure a line or board can cause is an error text, never a panic.
#pragma once

#include "common/result.h"
#include "gto-engine/src/action_edge.h"
#include "gto-engine/src/cfr/solver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace gto {

// One child of a node as the browser and the exports list it.
struct NodeAction {
    enum Tag : std::uint8_t { Fold = 0, Check = 1, Call = 2, Bet = 3, Raise = 4, AllIn = 5, Card = 6 };

    Tag tag = Check;
    std::int32_t value = 0;  // chips for Call/Bet/Raise/AllIn, the representative card for Card

    static NodeAction fold() { return {Fold, 0}; }
    static NodeAction check() { return {Check, 0}; }
    static NodeAction call(std::int32_t amount) { return {Call, amount}; }
    static NodeAction bet(std::int32_t amount) { return {Bet, amount}; }
    static NodeAction raise(std::int32_t amount) { return {Raise, amount}; }
    static NodeAction all_in(std::int32_t amount) { return {AllIn, amount}; }
    static NodeAction card_of(poker_eval::Card c) { return {Card, std::int32_t(c)}; }

    bool is_sized() const { return tag == Bet || tag == Raise || tag == AllIn; }
    std::int32_t amount() const { return tag == Card ? 0 : value; }
    poker_eval::Card card() const { return poker_eval::Card(value); }
    bool operator==(const NodeAction&) const = default;
};

// Five board slots (flop, turn, river); only the turn (3) and river (4) are read here.
using NavBoard = std::array<std::optional<Card>, 5>;

// Real suit → the suit the tree uses for it (a permutation; identity until a swap).
using NavSuitMap = std::array<std::uint8_t, 4>;
inline constexpr NavSuitMap kIdentitySuits{0, 1, 2, 3};

// A board card dealt into a class whose representative is another card.
struct CardSwap {
    Card board = 0;
    Card representative = 0;
    bool operator==(const CardSwap&) const = default;
};
using CardSwaps = std::vector<CardSwap>;

struct Walker {
    std::vector<std::uint64_t> history;  // child position of every successful play
    std::vector<float> oop_reach;        // per OOP hand
    std::vector<float> ip_reach;         // per IP hand
    const Solver* solver = nullptr;      // read-only; must outlive the walker
    std::uint64_t node = 0;
    // The relabelling of the navigation that brought the walker here, and its swaps.
    NavSuitMap suit_map = kIdentitySuits;
    CardSwaps card_swaps;

    // At the root: empty history, every reach entry the hand's weight.
    explicit Walker(const Solver& s);

    const Solver& game() const { return *solver; }
    const std::vector<float>& reach(Player p) const { return p == Player::Oop ? oop_reach : ip_reach; }
    // A card in the tree's suits given back in the real board's suits.
    Card real_card(Card tree_card) const;
};

// Plays child `i` of the walker's node. Decision: the actor's reach × its average strategy
// of action i. Chance: the hands of both players holding the class's representative drop
// to 0. Errors: "play: action index out of range", "play: chance card index out of range",
// "play: cannot play at terminal node"; on error the walker is unchanged.
norvik::Status play(Walker& walker, std::uint64_t i);

// One entry per child in child order; empty at Showdown and Fold nodes.
std::vector<NodeAction> list_node_actions(const Solver& solver, std::uint64_t node);

// Deals the board's turn, then river, while the walker stands on a Chance node; returns
// the new dealt count. The suit map is updated and `swaps` appended when a card is dealt
// into a class with another representative. Errors: "missing turn/river card", "card not
// available at chance node", "walker.play failed at chance".
norvik::Result<std::uint8_t> play_board_cards(Walker& walker, const NavBoard& board, std::uint8_t dealt,
                                              NavSuitMap& suit_map, CardSwaps& swaps);
// The same, but an empty slot stops the dealing with success on the Chance node.
norvik::Result<std::uint8_t> play_runout_cards(Walker& walker, const NavBoard& board, std::uint8_t dealt,
                                               NavSuitMap& suit_map, CardSwaps& swaps);

// The child a line edge selects among a node's actions: Check/Fold/Call the first of their
// kind; Bet/Raise the first Bet (Raise) or AllIn within one chip, else the nearest sized
// action (first on a tie, logged). Nothing when the node offers no such action (logged).
std::optional<std::size_t> pick_child(std::span<const NodeAction> actions, const ActionEdge& edge,
                                      std::uint64_t node);

// A walker at the node the line and the board reach. The walker keeps the suit map and
// the swaps; the swaps are also appended to `swaps`. Errors: the dealing errors above,
// "terminal", "action mismatch", "walker.play failed at decision".
norvik::Result<Walker> navigate(const Solver& solver, std::span<const ActionEdge> line, const NavBoard& board,
                                CardSwaps& swaps);

// The cards offered at the Chance node where the card of `slot` (3 turn, 4 river) would be
// dealt after the line, as representatives given in the real board's suits (so each can be
// put on the board and navigated). Empty when the walk fails or reaches no such node.
std::vector<Card> navigate_runout(const Solver& solver, std::span<const ActionEdge> line, const NavBoard& board,
                                  std::size_t slot);

}  // namespace gto
