// Suit isomorphism for the cards dealt after the flop.
//
// Suits absent from the board are interchangeable for the rest of the hand, so a chance
// node deals one child per class of cards that differ only in such a suit. A class is
// identified by a canonical key, 4 × rank + k, where k is the suit's canonical number
// (order of first appearance on the board) or, for every unmapped suit alike, the count
// of mapped suits. The iso tree's showdown cards are those keys, not physical cards.
#pragma once

#include "gto-engine/src/tree.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

inline constexpr std::uint8_t kUnmappedSuit = 255;

using SuitMap = std::array<std::uint8_t, 4>;  // physical suit (c d h s) -> canonical, or 255

struct CanonicalSuits {
    std::vector<Card> canonical;  // each card with its suit replaced by the canonical suit
    SuitMap suit_map{kUnmappedSuit, kUnmappedSuit, kUnmappedSuit, kUnmappedSuit};
    std::uint8_t suit_count = 0;  // distinct suits in the list
    bool operator==(const CanonicalSuits&) const = default;
};

// Numbers the suits of `cards` in order of first appearance.
CanonicalSuits canonicalize_suits(std::span<const Card> cards);

// 4 × rank + (mapped suit, or `count` for every unmapped suit).
constexpr Card canonical_key(Card c, const SuitMap& map, std::uint8_t count) {
    const std::uint8_t s = map[poker_eval::card_suit(c)];
    return Card(4 * poker_eval::card_rank(c) + (s == kUnmappedSuit ? count : s));
}

// The map after dealing `card`: an unmapped suit gets canonical number `count`, and the
// count grows by one; a mapped suit leaves both unchanged.
void extend_suit_map(SuitMap& map, std::uint8_t& count, Card card);

// Groups `candidates` (ascending, distinct) by canonical key, classes in key order.
ChanceClasses iso_chance_classes(std::span<const Card> candidates, const SuitMap& map, std::uint8_t count);

// Every candidate its own class (weight 1), as the plain tree deals.
ChanceClasses plain_chance_classes(std::span<const Card> candidates);

// As build_tree, with one chance child per suit class and canonical showdown cards;
// `iso` true. Same errors as build_tree.
norvik::Result<Tree> build_tree_iso(const TreeBuildConfig& config, std::span<const Card> flop);

}  // namespace gto
