// Chance nodes of the true game: what every walk does at a turn or river deal.
//
// For two hands that share no card, every card not on the board and not in either hand
// is equally likely, so a child's weight is its card count over D = 52 − board − 4 (45 on
// the turn, 44 on the river) for every pair that can meet. Reach into a class child is
// the parent's reach with the holders of the class's representative card removed; the
// child is solved once, at that representative. A hand's value at the chance node is
//
//     V[h] = (1/D) Σ_k Σ_{c in class k, c not held by h} child_k[σ_c(h)],
//
// where σ_c swaps suit(c) with the representative's suit (the identity for the
// representative itself): on the runout with c, hand h is in the spot of σ_c(h) on the
// representative's runout. That needs hand lists that suit swaps map onto themselves,
// which is why the suit-isomorphic tree is only built over suit-symmetric ranges.
#pragma once

#include "common/result.h"
#include "gto-engine/src/cfr/hands.h"
#include "gto-engine/src/tree.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

// Per ordered suit pair (a, b), the permutation of one player's hand list that swaps a and
// b; filled for the pairs of suits absent from the flop (the only swaps an iso tree needs).
struct SuitSwaps {
    std::array<std::vector<std::uint16_t>, 16> perm;
    const std::vector<std::uint16_t>& of(int a, int b) const { return perm[std::size_t(4 * a + b)]; }
};

// True when every permutation of the suits absent from the flop maps the hand list onto
// itself, weights included (exact equality: symmetric ranges give equal weights).
bool hands_suit_symmetric(std::span<const WeightedCombo> hands, std::span<const Card> flop);
// Both lists suit-symmetric: the condition for building the suit-isomorphic tree.
bool ranges_suit_symmetric(std::span<const Card> flop, std::span<const WeightedCombo> oop,
                           std::span<const WeightedCombo> ip);

// The swap permutations of a suit-symmetric list; an error naming the hand that has no
// swapped twin otherwise.
norvik::Result<SuitSwaps> build_suit_swaps(std::span<const WeightedCombo> hands, std::span<const Card> flop);

// Σ over compatible pairs (no card shared with each other; the lists hold no board card)
// of w_oop × w_ip, in f64: the weight that averages over the deals that can happen.
double compatible_pair_weight(std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip);

// D of a chance node: its cards (Σ of the class weights) minus the four hole cards. The
// cards must be the 49 or 48 not on a 3- or 4-card board; anything else panics.
std::uint32_t chance_divisor(const ChanceClasses& ch);

// Checks every chance node of a tree: the first deal on a path spreads 49 cards, the
// second 48, each class's physical cards of one rank, its representative the smallest.
// Returns the message of the first fault.
norvik::Status check_chance_deals(const Tree& tree);

// out[h] = reach[h], or 0 when hand h holds `rep`.
void class_child_reach(std::span<const HandCards> cards, Card rep, std::span<const float> reach,
                       std::span<float> out);

// Per card, the hands of one player's list holding it (ascending), so the chance steps copy
// a row whole and then touch only those few hands instead of testing every hand's cards.
struct CardHolders {
    std::vector<std::uint32_t> begin;  // 53 offsets into `hands` (empty: not built)
    std::vector<std::uint16_t> hands;
    bool built() const { return begin.size() == 53; }
    std::span<const std::uint16_t> of(Card c) const {
        return std::span<const std::uint16_t>(hands).subspan(begin[c], begin[c + 1u] - begin[c]);
    }
};
CardHolders card_holders(std::span<const HandCards> cards);
// class_child_reach with the holder lists of the same cards (the same values).
void class_child_reach(const CardHolders& holders, Card rep, std::span<const float> reach, std::span<float> out);

// acc[h] += Σ over the class's cards c not held by h of child[σ_c(h)], cards in class order.
// `swaps` may be null when the class has one card (plain trees). The sums are f64: suit
// twins meet the same terms in another order, and summing them in f64 before one rounding
// keeps the twins' values equal, so their strategies cannot drift apart on an iso tree.
void add_class_values(std::span<const HandCards> cards, const SuitSwaps* swaps, std::span<const Card> class_cards,
                      Card rep, std::span<const float> child, std::span<double> acc);
// The same additions with the holder lists of `cards`: every hand adds, then the holders of
// each card get back the sum they had (an f64 sum never holds −0, so adding +0 there was
// the identity), which lets the loop run without a test per hand.
void add_class_values(std::span<const HandCards> cards, const CardHolders& holders, const SuitSwaps* swaps,
                      std::span<const Card> class_cards, Card rep, std::span<const float> child,
                      std::span<double> acc);

// out[h] ← f32(acc[h] / d), rounded once.
void divide_into(std::span<const double> acc, std::uint32_t d, std::span<float> out);

}  // namespace gto
