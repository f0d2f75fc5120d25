/*
 * Renumbers suits by first appearance and groups cards that are still equivalent under that
 * numbering. The suit map and its count are one state and must advance together, card by card,
 * because the grouping key depends on both. Both tree builders' groupings return the same parallel
 * lists of representative, weight and members.
 */
#include "gto-engine/src/iso.h"

namespace gto {

CanonicalSuits canonicalize_suits(std::span<const Card> cards) {
    CanonicalSuits out;
    out.canonical.reserve(cards.size());
    for (Card c : cards) {
        // The map must be extended before the lookup, or a new suit would read as 255.
        extend_suit_map(out.suit_map, out.suit_count, c);
        out.canonical.push_back(poker_eval::make_card(poker_eval::card_rank(c), out.suit_map[poker_eval::card_suit(c)]));
    }
    return out;
}

void extend_suit_map(SuitMap& map, std::uint8_t& count, Card card) {
    std::uint8_t& m = map[poker_eval::card_suit(card)];
    if (m == kUnmappedSuit) m = count++;
}

ChanceClasses iso_chance_classes(std::span<const Card> candidates, const SuitMap& map, std::uint8_t count) {
    // Keys run 0..51 (count is at most 3 while a suit is still unmapped); bucket by key.
    std::array<std::vector<Card>, 56> by_key;
    // With count 2, both cards of rank 5 in unmapped suits get key 22 and form one class of weight
    // 2.
    for (Card c : candidates) by_key[canonical_key(c, map, count)].push_back(c);
    ChanceClasses out;
    for (auto& cls : by_key) {
        if (cls.empty()) continue;
        // The representative and the size are read before the vector is moved away.
        out.cards.push_back(cls.front());
        out.weights.push_back(static_cast<std::uint32_t>(cls.size()));
        out.classes.push_back(std::move(cls));
    }
    return out;
}

ChanceClasses plain_chance_classes(std::span<const Card> candidates) {
    ChanceClasses out;
    for (Card c : candidates) {
        out.cards.push_back(c);
        out.weights.push_back(1);
        out.classes.push_back({c});
    }
    return out;
}

norvik::Result<Tree> build_tree_iso(const TreeBuildConfig& config, std::span<const Card> flop) {
    return detail::build_tree_impl(config, flop, true);
}

}  // namespace gto
