// The card vocabulary every module shares: a one-byte Card (4 × rank + suit), the
// triangular numbering of the 1,326 two-card combinations, and the 13 × 13 hand-class grid
// (row and column 0 is the ace). Pure functions without state.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace poker_eval {

using Card = uint8_t;   // 0..51 = 4 × rank + suit; rank 0 deuce … 12 ace; suits c d h s
using Combo = uint16_t; // 0..1325

inline constexpr int kNumCards = 52;
inline constexpr int kNumCombos = 1326;
inline constexpr char kRankChars[] = "23456789TJQKA";
inline constexpr char kSuitChars[] = "cdhs";

constexpr int card_rank(Card c) { return c >> 2; }
constexpr int card_suit(Card c) { return c & 3; }
constexpr Card make_card(int rank, int suit) { return Card(4 * rank + suit); }

// Combination index of two distinct cards, either order.
constexpr Combo combo_index(Card a, Card b) {
    Card lo = a < b ? a : b, hi = a < b ? b : a;
    return Combo(int(hi) * (int(hi) - 1) / 2 + int(lo));
}
// Inverse of combo_index: (c1, c2) with c1 < c2. `index` must be below 1326.
std::pair<Card, Card> combo_cards(Combo index);

// "As", "Td": upper-case rank, lower-case suit.
std::string card_text(Card c);
// Higher card first: "AsKd", "2d2c".
std::string combo_text(Combo index);

// Exactly two characters, either case. Errors "bad rank '{}' in '{}'", "bad suit '{}' in '{}'"
// (the rank error wins when both are wrong).
norvik::Result<Card> parse_card(std::string_view text);
// A 0, K 1, … 2 12 (grid index, either case); error "bad rank char '{}'".
norvik::Result<int> parse_rank_char(char c);

// Combination indices of a grid cell (row, col each 0..12) in the fixed order: pairs by
// suit pair cd ch cs dh ds hs; suited by suit; offsuit by higher card's suit, then lower's.
std::vector<Combo> class_combos(int row, int col);
// "AA", "AKs", "AKo".
std::string class_name(int row, int col);
// The grid cell holding a combination.
std::pair<int, int> combo_class(Combo index);

// Bit mask of a card (bit c set).
constexpr uint64_t card_bit(Card c) { return uint64_t(1) << c; }

}  // namespace poker_eval
