// A player's hands as the engine sees them: a flat list of weighted two-card hands whose
// position is the hand index every per-hand row uses. Cards stay unordered pairs; nothing
// here assumes c1 < c2.
#pragma once

#include "poker_eval/card.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

using poker_eval::Card;

// One hand of a player: range weight (greater than 0) and two hole cards.
struct WeightedCombo {
    float weight = 0.0f;
    Card c1 = 0;
    Card c2 = 0;
};

// The two hole cards of a hand, kept beside the hand list for the terminal kernels.
using HandCards = std::array<Card, 2>;

// Marks a hand whose two cards the opponent's list does not hold.
inline constexpr uint16_t kNoSameHand = 0xFFFF;

// The entries, in order, whose two cards both differ from the first three board cards
// (only the flop is looked at, whatever the board's length).
std::vector<WeightedCombo> filter_combos_by_board(std::span<const WeightedCombo> combos,
                                                  std::span<const Card> board);

// (c1, c2) of every hand, parallel to the list.
std::vector<HandCards> hand_cards(std::span<const WeightedCombo> hands);

// Same-hand index in both directions: for OOP hand j the first IP hand (lowest index)
// holding the same two cards in either order, and for that IP hand the OOP hand j;
// kNoSameHand where there is none. Both outputs are resized to their lists' lengths.
void build_same_hand_index(std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip,
                           std::vector<uint16_t>& oop_same, std::vector<uint16_t>& ip_same);

}  // namespace gto
