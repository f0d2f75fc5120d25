/*
 * Handles a turn or river deal by solving one representative card per class and reusing that
 * child's values for the class's other cards through suit swaps. Going down, the representative's
 * holders lose their reach; coming back, each class adds its child's values into a shared f64
 * accumulator, which is divided once by the divisor at the end. The swap tables and card-holder
 * lists are built from a fixed hand list, so their indexes hold only while that list keeps its
 * order. The tree check and the symmetry check establish the conditions the value steps rely on.
 */
#include "gto-engine/src/cfr/chance.h"

#include "common/result.h"

#include <algorithm>
#include <map>

namespace gto {

namespace {

using poker_eval::card_rank;
using poker_eval::card_suit;
using poker_eval::make_card;

std::uint64_t bit(Card c) { return std::uint64_t(1) << c; }

// Cards of any third suit pass through unchanged, and applying the same swap twice gives the card
// back.
Card swap_suit(Card c, int a, int b) {
    const int s = card_suit(c);
    return make_card(card_rank(c), s == a ? b : s == b ? a : s);
}

// Puts the smaller card in the high byte so a hand has one key whichever way its cards are listed:
// cards 3 and 40 give 3 × 256 + 40 = 808 in either order.
std::uint32_t hand_key(Card x, Card y) { return x < y ? std::uint32_t(x) << 8 | y : std::uint32_t(y) << 8 | x; }

// The suits no flop card holds.
std::vector<int> absent_suits(std::span<const Card> flop) {
    // Later board cards are ignored, so a longer board gives the same suits as its flop. A
    // monotone flop leaves three absent suits, a rainbow flop one and therefore no swaps.
    bool present[4] = {false, false, false, false};
    for (Card c : flop.first(std::min<std::size_t>(3, flop.size()))) present[card_suit(c) & 3] = true;
    std::vector<int> out;
    for (int s = 0; s < 4; ++s)
        if (!present[s]) out.push_back(s);
    return out;
}

}  // namespace

norvik::Result<SuitSwaps> build_suit_swaps(std::span<const WeightedCombo> hands, std::span<const Card> flop) {
    if (hands.size() > 0xFFFF) return norvik::err("{} hands exceed the 16-bit hand index", hands.size());
    std::map<std::uint32_t, std::size_t> index;
    // If a hand is listed twice, emplace keeps the first index, so both copies would map to the
    // first twin.
    for (std::size_t h = 0; h < hands.size(); ++h) index.emplace(hand_key(hands[h].c1, hands[h].c2), h);
    const std::vector<int> absent = absent_suits(flop);
    SuitSwaps out;
    // Transpositions generate every permutation of the absent suits, so checking them is
    // enough for symmetry, and they are the only swaps a chance combine applies.
    for (std::size_t i = 0; i < absent.size(); ++i)
        for (std::size_t j = i + 1; j < absent.size(); ++j) {
            const int a = absent[i], b = absent[j];
            std::vector<std::uint16_t> perm(hands.size());
            for (std::size_t h = 0; h < hands.size(); ++h) {
                const auto it = index.find(hand_key(swap_suit(hands[h].c1, a, b), swap_suit(hands[h].c2, a, b)));
                // Written as a negated equality so that a NaN weight also fails instead of passing
                // as symmetric.
                if (it == index.end() || !(hands[it->second].weight == hands[h].weight))
                    return norvik::err("hand {}{} has no twin of equal weight with suits {} and {} swapped",
                                       poker_eval::card_text(hands[h].c1), poker_eval::card_text(hands[h].c2),
                                       poker_eval::kSuitChars[a], poker_eval::kSuitChars[b]);
                perm[h] = std::uint16_t(it->second);
            }
            // A swap is its own inverse, so one table serves both orders: suits 1 and 3 fill slots
            // 13 and 7. The copy must come before the move on the next line, which empties perm.
            out.perm[std::size_t(4 * b + a)] = perm;
            out.perm[std::size_t(4 * a + b)] = std::move(perm);
        }
    return out;
}

// Builds the full permutations and drops them; a caller that needs the swaps too can call
// build_suit_swaps once and test its result.
bool hands_suit_symmetric(std::span<const WeightedCombo> hands, std::span<const Card> flop) {
    return build_suit_swaps(hands, flop).ok();
}

bool ranges_suit_symmetric(std::span<const Card> flop, std::span<const WeightedCombo> oop,
                           std::span<const WeightedCombo> ip) {
    return hands_suit_symmetric(oop, flop) && hands_suit_symmetric(ip, flop);
}

double compatible_pair_weight(std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip) {
    // Inclusion and exclusion over the IP hands holding each card: total − both cards'
    // sums + the same hand, which the two card sums removed twice.
    double total = 0.0;
    double by_card[52] = {};
    std::map<std::uint32_t, double> by_hand;
    for (const WeightedCombo& o : ip) {
        total += o.weight;
        if (o.c1 < 52) by_card[o.c1] += o.weight;
        if (o.c2 < 52 && o.c2 != o.c1) by_card[o.c2] += o.weight;
        by_hand[hand_key(o.c1, o.c2)] += o.weight;
    }
    double sum = 0.0;
    for (const WeightedCombo& h : oop) {
        // Out-of-range cards would index past by_card, and a hand with a repeated card would have
        // its card sum subtracted twice.
        if (h.c1 >= 52 || h.c2 >= 52 || h.c1 == h.c2) continue;
        const auto it = by_hand.find(hand_key(h.c1, h.c2));
        const double same = it == by_hand.end() ? 0.0 : it->second;
        // With IP hands AB, AC and DE of weight 1, OOP's AB gets 3 − 2 − 1 + 1 = 1, which is DE
        // alone.
        sum += double(h.weight) * (total - by_card[h.c1] - by_card[h.c2] + same);
    }
    return sum;
}

std::uint32_t chance_divisor(const ChanceClasses& ch) {
    std::uint64_t cards = 0;
    for (std::size_t k = 0; k < ch.cards.size(); ++k) cards += ch.weights.at(k);
    if (cards != 49 && cards != 48)
        norvik::panic("chance node deals {} cards; a turn deals 49 and a river 48", cards);
    return std::uint32_t(cards - 4);
}

// Counts the deals above each node in one forward pass, so a parent must sit before its children
// in tree.nodes for its count to be final when they are read.
norvik::Status check_chance_deals(const Tree& tree) {
    std::vector<std::uint8_t> deals(tree.nodes.size(), 0);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const Node& nd = tree.nodes[i];
        const bool chance = nd.kind == NodeKind::Chance;
        for (std::uint64_t c : tree.children(i)) deals[std::size_t(c)] = std::uint8_t(deals[i] + (chance ? 1 : 0));
        if (!chance) continue;
        if (deals[i] > 1) return norvik::err("node {}: a third card dealt after the flop", i);
        const ChanceClasses& ch = tree.chance(i);
        const std::size_t k_count = ch.cards.size();
        if (ch.weights.size() != k_count || ch.classes.size() != k_count || nd.child_count != k_count)
            return norvik::err("node {}: chance classes, weights and children disagree", i);
        // A node with no deal above it must spread 49 cards, and one below a single deal 48.
        const std::uint64_t want = 49 - deals[i];
        std::uint64_t seen = 0, total = 0;
        for (std::size_t k = 0; k < k_count; ++k) {
            const std::vector<Card>& cls = ch.classes[k];
            if (cls.empty() || ch.weights[k] != cls.size() || cls.front() != ch.cards[k])
                return norvik::err("node {}: class {} does not list its {} cards from its representative", i, k,
                                   ch.weights[k]);
            for (Card c : cls) {
                // The range test comes first because bit() shifts by the card value. The seen mask
                // spans all classes of the node, so a card repeated in another class fails as well
                // as one repeated in its own.
                if (c >= 52 || card_rank(c) != card_rank(cls.front()) || c < cls.front() || (seen & bit(c)))
                    return norvik::err("node {}: class {} holds card byte {} out of place", i, k, int(c));
                seen |= bit(c);
            }
            total += cls.size();
        }
        if (total != want)
            return norvik::err("node {}: deals {} cards where {} can come", i, total, want);
    }
    return {};
}

void class_child_reach(std::span<const HandCards> cards, Card rep, std::span<const float> reach,
                       std::span<float> out) {
    for (std::size_t h = 0; h < reach.size(); ++h)
        out[h] = cards[h][0] == rep || cards[h][1] == rep ? 0.0f : reach[h];
}

// A counting sort: count the holders per card, turn the counts into offsets, then place the hands.
// A hand appears under both of its cards, or once if they are equal.
CardHolders card_holders(std::span<const HandCards> cards) {
    if (cards.size() > 65536) norvik::panic("card_holders: {} hands exceed 16-bit indexes", cards.size());
    CardHolders out;
    out.begin.assign(53, 0);
    for (const HandCards& c : cards) {
        if (c[0] >= 52 || c[1] >= 52) norvik::panic("card_holders: card byte {} / {}", int(c[0]), int(c[1]));
        // Counts go one slot late so that the running sum below leaves begin[c] at the start of
        // card c's hands and begin[52] at the total.
        out.begin[c[0] + 1u] += 1;
        if (c[1] != c[0]) out.begin[c[1] + 1u] += 1;
    }
    for (std::size_t c = 0; c < 52; ++c) out.begin[c + 1] += out.begin[c];
    out.hands.resize(out.begin[52]);
    // Separate write cursors, since advancing begin itself would destroy the offsets that of()
    // reads. Visiting hands in index order keeps each card's list ascending.
    std::vector<std::uint32_t> at(out.begin.begin(), out.begin.end() - 1);
    for (std::size_t h = 0; h < cards.size(); ++h) {
        out.hands[at[cards[h][0]]++] = std::uint16_t(h);
        if (cards[h][1] != cards[h][0]) out.hands[at[cards[h][1]]++] = std::uint16_t(h);
    }
    return out;
}

void class_child_reach(const CardHolders& holders, Card rep, std::span<const float> reach, std::span<float> out) {
    std::copy(reach.begin(), reach.end(), out.begin());
    for (std::uint16_t h : holders.of(rep)) out[h] = 0.0f;
}

void add_class_values(std::span<const HandCards> cards, const CardHolders& holders, const SuitSwaps* swaps,
                      std::span<const Card> class_cards, Card rep, std::span<const float> child,
                      std::span<double> acc) {
    const std::size_t n = acc.size();
    constexpr std::size_t kSaved = 128;
    for (Card c : class_cards) {
        const std::span<const std::uint16_t> held = holders.of(c);
        const std::uint16_t* p = nullptr;
        // The representative reads the child directly, which is why a one-card class works with
        // null swaps.
        if (c != rep) {
            const std::vector<std::uint16_t>* perm = swaps ? &swaps->of(card_suit(c), card_suit(rep)) : nullptr;
            if (!perm || perm->size() != n)
                norvik::panic("chance class of card byte {} needs the hand swap of suits {} and {}", int(c),
                              card_suit(c), card_suit(rep));
            p = perm->data();
        }
        // Distinct two-card hands give a card at most 51 holders, so this branch needs a list with
        // many duplicates.
        if (held.size() > kSaved) {
            // More holders than the saved slots (a very long list): the tested loop.
            add_class_values(cards, swaps, std::span<const Card>(&c, 1), rep, child, acc);
            continue;
        }
        double saved[kSaved];
        // The holders' sums must be taken before the loop adds to them. Putting them back
        // afterwards is exact, where subtracting the added value could leave a rounding error.
        for (std::size_t i = 0; i < held.size(); ++i) saved[i] = acc[held[i]];
        if (p)
            for (std::size_t h = 0; h < n; ++h) acc[h] += double(child[p[h]]);
        else
            for (std::size_t h = 0; h < n; ++h) acc[h] += double(child[h]);
        for (std::size_t i = 0; i < held.size(); ++i) acc[held[i]] = saved[i];
    }
}

void add_class_values(std::span<const HandCards> cards, const SuitSwaps* swaps, std::span<const Card> class_cards,
                      Card rep, std::span<const float> child, std::span<double> acc) {
    const std::size_t n = acc.size();
    for (Card c : class_cards) {
        if (c == rep) {
            for (std::size_t h = 0; h < n; ++h)
                acc[h] += cards[h][0] == c || cards[h][1] == c ? 0.0 : double(child[h]);
            continue;
        }
        const std::vector<std::uint16_t>* perm = swaps ? &swaps->of(card_suit(c), card_suit(rep)) : nullptr;
        if (!perm || perm->size() != n)
            norvik::panic("chance class of card byte {} needs the hand swap of suits {} and {}", int(c), card_suit(c),
                          card_suit(rep));
        const std::uint16_t* p = perm->data();
        // The test uses the hand's own cards against the dealt card c. Because the swap maps c to
        // rep, these are exactly the hands whose twin holds rep, so the child's entries for hands
        // blocked by its own card are never added.
        for (std::size_t h = 0; h < n; ++h)
            acc[h] += cards[h][0] == c || cards[h][1] == c ? 0.0 : double(child[p[h]]);
    }
}

// The length comes from out, so acc must hold at least that many entries, and d must not be zero.
// The quotient is formed in f64: a sum of 90 over 45 becomes 2.
void divide_into(std::span<const double> acc, std::uint32_t d, std::span<float> out) {
    const double t = double(d);
    for (std::size_t h = 0; h < out.size(); ++h) out[h] = float(acc[h] / t);
}


}  // namespace gto
