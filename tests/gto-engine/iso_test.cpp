/*
 * Checks that cards whose suits are still interchangeable are dealt as one weighted class, and
 * that the tree built this way plays like the plain one. A flop's suits are numbered into a suit
 * map and count, these give each candidate card a key, and cards with equal keys form a class. The
 * tree tests then compare betting, showdown cards and weights with the plain tree, with fixed
 * values and with a reference builder. Order matters throughout: a dealt card is keyed with the
 * map as it stood before that card, and only then is the map extended by it.
 */
#include "gto-engine/src/iso.h"

#include "tree_reference.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using gto::Card;
using gto::StreetSizing;

// The parse result is dereferenced unchecked, so the text must be a valid card.
Card card(std::string_view text) { return *poker_eval::parse_card(text); }

// Reads two characters per card. An empty text gives an empty list, which the empty-board case
// below relies on.
std::vector<Card> cards_of(std::string_view text) {
    std::vector<Card> out;
    for (std::size_t i = 0; i + 2 <= text.size(); i += 2) out.push_back(card(text.substr(i, 2)));
    return out;
}

// "2s|2c2d2h|3s|…": the classes of a chance node as card texts.
std::string show(const gto::ChanceClasses& c) {
    std::string out;
    for (const auto& cls : c.classes) {
        if (!out.empty()) out += '|';
        for (Card x : cls) out += poker_eval::card_text(x);
    }
    return out;
}

// Both players get the same bets and raises. A street given as {} in a config does not pass
// through here, so it keeps StreetSizing's own defaults instead of the limits set below.
StreetSizing sizes(std::vector<float> bets, std::vector<float> raises = {}, std::vector<float> donks = {}) {
    StreetSizing s;
    s.oop_bets = s.ip_bets = std::move(bets);
    s.oop_raises = s.ip_raises = std::move(raises);
    s.donks = std::move(donks);
    s.max_raises = 2;
    s.last_raise_is_all_in = true;
    s.all_in_threshold = 75;
    return s;
}

gto::TreeBuildConfig config(std::int32_t stack, StreetSizing flop, StreetSizing turn, StreetSizing river) {
    gto::TreeBuildConfig c;
    c.starting_pot = 100;
    c.effective_stack = stack;
    c.flop = std::move(flop);
    c.turn = std::move(turn);
    c.river = std::move(river);
    return c;
}

// Raises are listed only for the flop and donks only for the turn, so the three streets differ in
// their betting.
gto::TreeBuildConfig small_spot() { return config(200, sizes({0.5f}, {1.0f}), sizes({0.75f}, {}, {0.33f}), sizes({0.5f})); }

TEST(CanonicalSuits, NumbersSuitsInOrderOfFirstAppearance) {
    struct Case {
        const char* cards;
        gto::SuitMap map;
        std::uint8_t count;
        const char* canonical;  // ranks with canonical suits written as c d h s for 0 1 2 3
    };
    // The map is indexed by suit in the order c d h s, and 255 means not seen yet. In Kh2c7h
    // hearts come first and get 0, clubs get 1, so the map is {1, 255, 0, 255} and the cards
    // become Kc2d7c, still in their dealt order.
    const Case cases[] = {
        {"Kh2c7h", {1, 255, 0, 255}, 2, "Kc2d7c"},
        {"", {255, 255, 255, 255}, 0, ""},
        {"AsKsQs", {255, 255, 255, 0}, 1, "AcKcQc"},
        {"AsKdQh", {255, 1, 2, 0}, 3, "AcKdQh"},
        {"2d3c4s5h", {1, 0, 3, 2}, 4, "2c3d4h5s"},
    };
    for (const Case& c : cases) {
        const gto::CanonicalSuits got = gto::canonicalize_suits(cards_of(c.cards));
        EXPECT_EQ(got.suit_map, c.map) << c.cards;
        EXPECT_EQ(got.suit_count, c.count) << c.cards;
        EXPECT_EQ(got.canonical, cards_of(c.canonical)) << c.cards;
    }
}

TEST(CanonicalSuits, KeysShareTheUnmappedSuits) {
    const gto::CanonicalSuits flop = gto::canonicalize_suits(cards_of("AsKsQs"));
    // A key is 4 × rank + mapped suit, with deuces as rank 0. Spades map to 0, so 2s has key 0; an
    // unmapped suit uses the suit count, here 1, so the other three deuces share key 1.
    EXPECT_EQ(gto::canonical_key(card("2s"), flop.suit_map, flop.suit_count), 0);
    for (const char* c : {"2c", "2d", "2h"})
        EXPECT_EQ(gto::canonical_key(card(c), flop.suit_map, flop.suit_count), 1) << c;
    gto::SuitMap map = flop.suit_map;
    std::uint8_t count = flop.suit_count;
    // The map and count are changed in place, hence the copies above. Clubs take number 1 and the
    // count rises to 2, which moves the still unmapped diamonds and hearts to key 2.
    gto::extend_suit_map(map, count, card("2c"));
    EXPECT_EQ(map, (gto::SuitMap{1, 255, 255, 0}));
    EXPECT_EQ(count, 2);
    gto::extend_suit_map(map, count, card("9s"));  // a mapped suit changes nothing
    EXPECT_EQ(count, 2);
    EXPECT_EQ(gto::canonical_key(card("2d"), map, count), 2);
    EXPECT_EQ(gto::canonical_key(card("2h"), map, count), 2);
}

TEST(IsoChance, TurnClassesByFlopSuits) {
    struct Case {
        const char* flop;
        std::size_t classes;
        std::size_t weight_above_one;  // classes standing for several cards
    };
    // On AsKsQs the 10 remaining spades stand alone and each of the 13 ranks has one class of
    // three other suits: 23 classes, 10 + 39 = 49 cards. On AsKsQd 11 spades and 12 diamonds stand
    // alone and clubs pair with hearts: 11 + 12 + 13 = 36 classes.
    const Case cases[] = {
        {"AsKsQs", 23, 13},
        {"AsKsQd", 36, 13},
        {"AsKdQh", 49, 0},
        {"7h7d2h", 36, 13},
        {"2c2d2h", 49, 0},
    };
    for (const Case& c : cases) {
        const auto flop = cards_of(c.flop);
        std::vector<Card> cands;
        for (Card x = 0; x < 52; ++x)
            if (std::find(flop.begin(), flop.end(), x) == flop.end()) cands.push_back(x);
        const gto::CanonicalSuits cs = gto::canonicalize_suits(flop);
        const gto::ChanceClasses got = gto::iso_chance_classes(cands, cs.suit_map, cs.suit_count);
        EXPECT_EQ(got.cards.size(), c.classes) << c.flop;
        EXPECT_EQ(std::accumulate(got.weights.begin(), got.weights.end(), 0u), 49u) << c.flop;
        EXPECT_EQ(std::count_if(got.weights.begin(), got.weights.end(), [](auto w) { return w > 1; }),
                  static_cast<std::ptrdiff_t>(c.weight_above_one))
            << c.flop;
        // The first member represents its class, and the weight is the number of cards it stands
        // for.
        for (std::size_t j = 0; j < got.cards.size(); ++j) {
            EXPECT_EQ(got.cards[j], got.classes[j].front()) << c.flop;
            EXPECT_EQ(got.weights[j], got.classes[j].size()) << c.flop;
        }
    }
    const auto mono = cards_of("AsKsQs");
    std::vector<Card> cands;
    for (Card x = 0; x < 52; ++x)
        if (std::find(mono.begin(), mono.end(), x) == mono.end()) cands.push_back(x);
    const gto::CanonicalSuits cs = gto::canonicalize_suits(mono);
    // Classes come in key order, so the spade precedes the other suits of its rank. From the queen
    // up the spade lies on the flop and only the class of three remains.
    EXPECT_EQ(show(gto::iso_chance_classes(cands, cs.suit_map, cs.suit_count)),
              "2s|2c2d2h|3s|3c3d3h|4s|4c4d4h|5s|5c5d5h|6s|6c6d6h|7s|7c7d7h|8s|8c8d8h|9s|9c9d9h|Ts|TcTdTh|"
              "Js|JcJdJh|QcQdQh|KcKdKh|AcAdAh");
    // Without suit merging each card is a class of its own, in the order given.
    EXPECT_EQ(show(gto::plain_chance_classes(cards_of("2c9hAs"))), "2c|9h|As");
}

TEST(IsoTree, MonotoneFlopClassesAndCanonicalShowdownCards) {
    const auto t = gto::build_tree_iso(config(100, {}, {}, {}), cards_of("AsKsQs"));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t->iso);
    // This and the + 2 steps below rely on the node numbering: two nodes after the first node of a
    // street comes the next chance node or, on the river, the showdown.
    const std::uint64_t turn_chance = 2;
    ASSERT_EQ(t->children(turn_chance).size(), 23u);
    const gto::ChanceClasses& turn = t->chance(turn_chance);
    EXPECT_EQ(turn.cards[1], card("2c"));
    EXPECT_EQ(turn.weights[1], 3u);
    // Under the class {2c 2d 2h}: clubs now map to 1, so 2d and 2h share key 2.
    const std::uint64_t river_chance = t->children(turn_chance)[1] + 2;
    const gto::ChanceClasses& river = t->chance(river_chance);
    // Four cards are dealt by now, so the river weights must cover 52 - 4 = 48 cards, merged or
    // not.
    EXPECT_EQ(std::accumulate(river.weights.begin(), river.weights.end(), 0u), 48u);
    const auto it = std::find(river.cards.begin(), river.cards.end(), card("2d"));
    ASSERT_NE(it, river.cards.end());
    const std::size_t j = it - river.cards.begin();
    EXPECT_EQ(river.classes[j], cards_of("2d2h"));
    EXPECT_EQ(river.weights[j], 2u);
    const std::uint64_t sd = t->children(river_chance)[j] + 2;
    const auto sd_cards = t->showdown_cards(sd);
    // An iso tree stores keys here, not dealt cards: the turn 2c has key 1 under the flop's map,
    // and the river 2d has key 2 once clubs are mapped.
    EXPECT_EQ(std::vector<Card>(sd_cards.begin(), sd_cards.end()), (std::vector<Card>{1, 2}));
}

// Walks an iso subtree and the plain subtree of its representative cards side by side:
// same betting, pots and labels; iso showdown cards are the keys of the plain ones.
void expect_same_betting(const gto::Tree& iso, std::uint64_t i, const gto::Tree& plain, std::uint64_t p,
                         const gto::CanonicalSuits& flop, int& mismatches) {
    // Stops the whole walk after the first difference, so that one wrong node is not reported
    // again for everything around it.
    if (mismatches > 0) return;
    const gto::Node& a = iso.nodes[i];
    const gto::Node& b = plain.nodes[p];
    bool same = a.kind == b.kind && a.player == b.player && iso.pot(i) == plain.pot(p) &&
                a.contributions == b.contributions && iso.action_list(i) == plain.action_list(p);
    // Chance nodes are exempt, since the iso tree has one child per class and the plain tree one
    // per card.
    if (same && a.kind != gto::NodeKind::Chance) same = a.child_count == b.child_count;
    if (same && a.kind == gto::NodeKind::Showdown) {
        const auto pc = plain.showdown_cards(p);
        // Recomputes the iso cards from the plain ones on copies of the flop's map. The turn must
        // extend the map before the river is keyed: on AsKsQs with 2c then 2d the keys are 1 and
        // 2, but without that step both would be 1.
        gto::SuitMap map = flop.suit_map;
        std::uint8_t count = flop.suit_count;
        const Card kt = gto::canonical_key(pc[0], map, count);
        gto::extend_suit_map(map, count, pc[0]);
        const Card kr = gto::canonical_key(pc[1], map, count);
        const auto ic = iso.showdown_cards(i);
        same = std::vector<Card>(ic.begin(), ic.end()) == std::vector<Card>{kt, kr};
    }
    if (!same) {
        ADD_FAILURE() << "iso node " << i << " differs from plain node " << p;
        ++mismatches;
        return;
    }
    if (a.kind == gto::NodeKind::Chance) {
        const gto::ChanceClasses& ic = iso.chance(i);
        const gto::ChanceClasses& pc = plain.chance(p);
        // Children run parallel to the cards, so the position of the representative in the plain
        // list picks the matching plain child. Plain children that are not representatives are not
        // visited.
        for (std::size_t j = 0; j < ic.cards.size(); ++j) {
            const auto at = std::find(pc.cards.begin(), pc.cards.end(), ic.cards[j]);
            ASSERT_NE(at, pc.cards.end());
            expect_same_betting(iso, iso.children(i)[j], plain, plain.children(p)[at - pc.cards.begin()], flop,
                                mismatches);
        }
        return;
    }
    const auto ik = iso.children(i), pk = plain.children(p);
    // The child counts were found equal above, so pk[j] stays in range.
    for (std::size_t j = 0; j < ik.size(); ++j) expect_same_betting(iso, ik[j], plain, pk[j], flop, mismatches);
}

TEST(IsoTree, AgreesWithThePlainTreeOnBetting) {
    for (const char* f : {"AsKsQs", "7h7d2h", "Ks7d2c", "AsKdQh"}) {
        const auto plain = gto::build_tree(small_spot(), cards_of(f));
        const auto iso = gto::build_tree_iso(small_spot(), cards_of(f));
        ASSERT_TRUE(plain.ok() && iso.ok());
        int mismatches = 0;
        expect_same_betting(*iso, 0, *plain, 0, gto::canonicalize_suits(cards_of(f)), mismatches);
        EXPECT_EQ(mismatches, 0) << f;
    }
}

// On a three-suit flop every class is one card: as many nodes as the plain tree (chance
// children in key order rather than card order), with canonical showdown cards.
TEST(IsoTree, RainbowFlopDealsSingleCards) {
    const auto flop = cards_of("AsKdQh");
    const auto plain = gto::build_tree(small_spot(), flop);
    const auto iso = gto::build_tree_iso(small_spot(), flop);
    ASSERT_TRUE(plain.ok() && iso.ok());
    // With three suits mapped only one is left unmapped, so no two cards can share a key and
    // nothing is merged.
    EXPECT_EQ(plain->size(), iso->size());
    for (std::uint64_t i = 0; i < iso->size(); ++i) {
        if (iso->nodes[i].kind != gto::NodeKind::Chance) continue;
        const auto& c = iso->chance(i);
        // 49 cards remain for the turn and 48 for the river.
        ASSERT_TRUE(c.cards.size() == 49 || c.cards.size() == 48) << i;
        ASSERT_EQ(c.weights, std::vector<std::uint32_t>(c.cards.size(), 1)) << i;
    }
    // Turn 2c: clubs are the fourth suit met, key 4 × 0 + 3.
    const auto& turn = iso->chance(2);
    const std::size_t j = std::find(turn.cards.begin(), turn.cards.end(), card("2c")) - turn.cards.begin();
    EXPECT_EQ(j, 3u);  // after 2s, 2d, 2h
    const std::uint64_t river_chance = iso->children(2)[j] + 2;
    const auto sd = iso->showdown_cards(iso->children(river_chance)[0] + 2);
    // The first showdown card is the turn, so this holds whichever river child is taken.
    EXPECT_EQ(sd[0], 3);
}

// Sums the weights and members of every chance node below `node`; `dealt` cards so far.
void check_weights(const gto::Tree& t, std::uint64_t node, int dealt, const char* flop) {
    const gto::Node& n = t.nodes[node];
    int next = dealt;
    if (n.kind == gto::NodeKind::Chance) {
        const auto& c = t.chance(node);
        // The flop leaves 52 - 3 = 49 cards, and a dealt turn leaves 48.
        const unsigned want = dealt == 0 ? 49 : 48;
        EXPECT_EQ(std::accumulate(c.weights.begin(), c.weights.end(), 0u), want) << flop << " node " << node;
        // Class sizes are summed apart from the weights, so a lost card shows even where the
        // weights add up.
        std::size_t members = 0;
        for (const auto& cls : c.classes) members += cls.size();
        EXPECT_EQ(members, want) << flop << " node " << node;
        // Only a chance node raises the count; betting nodes hand it on unchanged.
        next = dealt + 1;
    }
    for (std::uint64_t child : t.children(node)) check_weights(t, child, next, flop);
}

TEST(IsoTree, ChanceWeightsAddUpToTheCandidates) {
    // These flops hold one, two or three suits, some with a pair, so merged classes of three, of
    // two and of one card all occur.
    for (const char* f : {"AsKsQs", "AsKsQd", "AsKdQh", "7h7d2h", "2c2d2h", "2c3c2d"}) {
        const auto t = gto::build_tree_iso(small_spot(), cards_of(f));
        ASSERT_TRUE(t.ok());
        check_weights(*t, 0, 0, f);
    }
}

TEST(IsoTree, MatchesTheReferenceBuilder) {
    // One config leaves all streets at their defaults, the other adds bets, raises and donks, so
    // both builders are compared with and without listed sizes.
    const gto::TreeBuildConfig configs[] = {config(100, {}, {}, {}), small_spot()};
    for (const char* f : {"AsKsQs", "AsKsQd", "7h7d2h", "AsKdQh"}) {
        for (const gto::TreeBuildConfig& c : configs) {
            const auto t = gto::build_tree_iso(c, cards_of(f));
            ASSERT_TRUE(t.ok());
            const auto ref = tree_ref::RefBuilder(c, cards_of(f), true).build();
            EXPECT_TRUE(tree_ref::same_as_reference(*t, ref)) << f;
        }
    }
}

}  // namespace
