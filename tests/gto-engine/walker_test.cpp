// Walker steps, node action listing, and line navigation: size matching within a chip,
// the nearest-size fallback, board cards at chance nodes and suit relabelling on iso trees.
#include "walker_fixtures.h"

#include "gto-engine/src/walker.h"

#include <gtest/gtest.h>

namespace {

using namespace walker_fixtures;
using gto::NodeAction;
using gto::Solver;
using gto::Walker;

// Takes the label and amount as given, so the tree below can carry all-in wording and a raise
// whose label (380) differs from its amount (500).
Action act(ActionType t, const char* label, int amount) { return {t, label, amount}; }

// Root OOP: check, bet 120, bet 180, bet 900 all-in. After bet 120 IP may fold, call or
// raise all-in (forced form), and OOP may then fold or call all-in.
Tree sizes_tree() {
    // Pots count the 200 that starts the hand plus both contributions. Bet 120 makes 320, a call
    // makes 440, the raise to 500 makes 820, and the last call of 380 makes 1200 = 200 + 500 +
    // 500. A raise's amount is the total it reaches (500), a call's is the chips added (500 - 120
    // = 380).
    Builder bld;
    bld.t.starting_pot = 200;
    bld.river = card("3s");
    const Card turn = card("Js");
    // The nested lambdas capture by value. Capturing this pointer keeps them all adding nodes to
    // the one tree in bld; capturing bld itself would give each lambda its own copy.
    Builder* b = &bld;
    // Answer to a bet with no raise: the fold leaf keeps the pot and contributions as they stand,
    // while the call leaf adds x to the pot and takes the evened contributions. For bet 180 that
    // is 380 at the fold and 380 + 180 = 560 at the showdown.
    auto fold_call = [=](Player p, int pot, Contrib cb, int x, Player winner, Contrib after) {
        return b->decision(p, pot, cb, {fold(), call(x)},
                           {[=] { return b->t.add_fold(winner, pot, cb); },
                            [=] { return b->showdown(pot + x, after, turn); }});
    };
    // The child lambdas stand in the same order as the actions, so the action index used by play
    // and by the tests is also the child index: 1 is bet 120, 3 is the all-in.
    b->decision(
        Player::Oop, 200, {0, 0},
        {check(), bet(120), bet(180), act(ActionType::Bet, "bet 900 (all-in)", 900)},
        {[=] {
             return b->decision(Player::Ip, 200, {0, 0}, {check()}, {[=] { return b->showdown(200, {0, 0}, turn); }});
         },
         [=] {
             return b->decision(
                 Player::Ip, 320, {120, 0},
                 {fold(), call(120), act(ActionType::Raise, "raise 380 (all-in, forced)", 500)},
                 {[=] { return b->t.add_fold(Player::Oop, 320, {120, 0}); },
                  [=] { return b->showdown(440, {120, 120}, turn); },
                  [=] {
                      return b->decision(Player::Oop, 820, {120, 500},
                                         {fold(), act(ActionType::Call, "call 380 (all-in)", 380)},
                                         {[=] { return b->t.add_fold(Player::Ip, 820, {120, 500}); },
                                          [=] { return b->showdown(1200, {500, 500}, turn); }});
                  }});
         },
         [=] { return fold_call(Player::Ip, 380, {180, 0}, 180, Player::Oop, {180, 180}); },
         [=] { return fold_call(Player::Ip, 1100, {900, 0}, 900, Player::Oop, {900, 900}); }});
    // A member of a local is not moved implicitly on return, so without std::move the whole tree
    // would be copied.
    return std::move(bld.t);
}

// The lists differ in length (3 and 2) and carry weights other than 1, so a mix-up of players or a
// dropped range weight shows up in the reach checks.
Solver sizes_solver() {
    return solved(sizes_tree(), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 0.5f}, {"AhKh", 1.0f}}),
                  hands({{"AsAd", 1.0f}, {"QcQd", 0.75f}}), 4);
}

TEST(Walker, StartsAtRootWithRangeWeights) {
    const Solver s = sizes_solver();
    const Walker w(s);
    EXPECT_EQ(w.node, 0u);
    EXPECT_TRUE(w.history.empty());
    EXPECT_EQ(w.oop_reach, (std::vector<float>{1.0f, 0.5f, 1.0f}));
    EXPECT_EQ(w.ip_reach, (std::vector<float>{1.0f, 0.75f}));
}

TEST(Walker, PlayScalesTheActorOnlyAndRefusesBadSteps) {
    const Solver s = sizes_solver();
    Walker w(s);
    // One row per hand with four root actions each, so hand h takes action 1 with sigma[h * 4 +
    // 1]. For 4c5c (h = 1, weight 0.5) the expected reach after bet 120 is 0.5 * sigma[5].
    const std::vector<float> sigma = gto::average_strategy(s, 0);
    ASSERT_TRUE(play(w, 1).ok());
    EXPECT_EQ(w.history, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(w.node, s.tree.children(0)[1]);
    // Exact float equality is intended: reach must be the plain product of weight and average
    // strategy. IP did not act, so its reach must still be the range weights.
    for (std::size_t h = 0; h < 3; ++h) EXPECT_EQ(w.oop_reach[h], s.oop[h].weight * sigma[h * 4 + 1]) << h;
    EXPECT_EQ(w.ip_reach, (std::vector<float>{1.0f, 0.75f}));

    struct Case {
        const char* name;
        std::vector<std::uint64_t> path;
        std::uint64_t index;
        const char* error;
    };
    // The root has actions 0 to 3, so 4 is the first index past the end. Path {1, 0} is bet 120
    // then fold, and {0, 0} is check, check to the showdown.
    const Case cases[] = {
        {"action past the end", {}, 4, "play: action index out of range"},
        {"at a fold", {1, 0}, 0, "play: cannot play at terminal node"},
        {"at a showdown", {0, 0}, 0, "play: cannot play at terminal node"},
    };
    for (const Case& c : cases) {
        Walker v(s);
        for (std::uint64_t i : c.path) ASSERT_TRUE(play(v, i).ok()) << c.name;
        // A refused step must leave the walker as it was. The copy lets the test compare node,
        // history and both reach lists after the error.
        const Walker before = v;
        const norvik::Status st = play(v, c.index);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error(), c.error) << c.name;
        EXPECT_EQ(v.node, before.node) << c.name;
        EXPECT_EQ(v.history, before.history) << c.name;
        EXPECT_EQ(v.oop_reach, before.oop_reach) << c.name;
        EXPECT_EQ(v.ip_reach, before.ip_reach) << c.name;
    }
}

TEST(Walker, ChanceZeroesHoldersOfTheRepresentativeInBothLists) {
    auto ip = chance_ip();
    // Gives IP a holder of the ace of clubs too, placed last so that back() finds it below.
    ip.push_back({1.0f, card("Ac"), card("8c")});
    const Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), ip, 2);
    Walker w(s);
    // Two checks close the flop and lead to the turn's chance node.
    ASSERT_TRUE(play(w, 0).ok());
    ASSERT_TRUE(play(w, 0).ok());
    ASSERT_EQ(s.tree.nodes[w.node].kind, gto::NodeKind::Chance);
    const Walker before = w;
    // The flop leaves 52 - 3 = 49 turn cards, so valid indices are 0 to 48.
    const norvik::Status bad = play(w, 49);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "play: chance card index out of range");
    const auto& dealt = s.tree.chance(w.node).cards;
    // At a chance node play takes the card's position in the node's list, not the card's own
    // number. If the card were missing, the position would equal the list size and play would fail
    // here.
    ASSERT_TRUE(play(w, std::uint64_t(std::find(dealt.begin(), dealt.end(), card("Ac")) - dealt.begin())).ok());
    for (std::size_t h = 0; h < s.oop.size(); ++h) {
        // Hands without the card keep exactly the reach they had: the deal's probability is not
        // multiplied in.
        const bool blocked = holds(s.oop[h], card("Ac"));
        EXPECT_EQ(w.oop_reach[h], blocked ? 0.0f : before.oop_reach[h]) << "OOP " << h;
    }
    for (std::size_t h = 0; h < s.ip.size(); ++h) {
        const bool blocked = holds(s.ip[h], card("Ac"));
        EXPECT_EQ(w.ip_reach[h], blocked ? 0.0f : before.ip_reach[h]) << "IP " << h;
    }
    // The loops would also pass if no hand held the card, so these two lines pin a known holder in
    // each list.
    EXPECT_EQ(w.oop_reach[1], 0.0f);       // AcJc
    EXPECT_EQ(w.ip_reach.back(), 0.0f);    // Ac8c
}

TEST(ListNodeActions, AllInFormsAndCards) {
    const Solver s = sizes_solver();
    const auto root = s.tree.children(0);
    struct Case {
        const char* name;
        std::uint64_t node;
        std::vector<NodeAction> want;
    };
    // OOP's node after bet 120 and the all-in raise, where the only choices are fold and call.
    const std::uint64_t after_raise = s.tree.children(root[1])[2];
    // An all-in bet or raise is listed as all_in with its total (900, 500), but a call that puts a
    // player all-in stays call(380). Terminal nodes list nothing.
    const Case cases[] = {
        {"root", 0, {NodeAction::check(), NodeAction::bet(120), NodeAction::bet(180), NodeAction::all_in(900)}},
        {"forced all-in raise", root[1], {NodeAction::fold(), NodeAction::call(120), NodeAction::all_in(500)}},
        {"all-in call stays a call", after_raise, {NodeAction::fold(), NodeAction::call(380)}},
        {"showdown", s.tree.children(root[0])[0], {}},
        {"fold", s.tree.children(root[1])[0], {}},
    };
    for (const Case& c : cases) EXPECT_EQ(gto::list_node_actions(s, c.node), c.want) << c.name;

    // Listing reads the tree and needs no strategy, so this solver is built without running
    // iterations.
    const Solver cs = build(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip());
    const std::uint64_t chance = cs.tree.children(cs.tree.children(0)[0])[0];
    // Every card off the flop, in card order.
    std::vector<NodeAction> turn_cards;
    for (Card c = 0; c < 52; ++c)
        if (c != card("2c") && c != card("7d") && c != card("9h")) turn_cards.push_back(NodeAction::card_of(c));
    // Vector equality checks the order as well, which matters because a card's place in the list
    // is the index play expects.
    EXPECT_EQ(gto::list_node_actions(cs, chance), turn_cards);
}

TEST(Navigate, MatchesSizesWithinAChipElseNearestElseFails) {
    const Solver s = sizes_solver();
    const auto root = s.tree.children(0);
    const std::uint64_t raise_node = s.tree.children(root[1])[2];
    struct Case {
        const char* name;
        std::vector<gto::ActionEdge> line;
        std::uint64_t node;   // when error is empty
        const char* error;    // "" = success
        bool logged;
    };
    // A size one chip off matches silently (121 to 120, 179 to 180). Beyond that the nearest size
    // is taken and logged: 170 is 10 from 180 and 50 from 120, while 150 is 30 from both and goes
    // to the earlier action. With no action of that kind to fall back on, the line fails.
    const Case cases[] = {
        {"exact", {b(120)}, root[1], "", false},
        {"one chip over", {b(121)}, root[1], "", false},
        {"one chip under", {b(179)}, root[2], "", false},
        {"tie takes the first", {b(150)}, root[1], "", true},
        {"nearest", {b(170)}, root[2], "", true},
        {"all-in as a bet", {b(900)}, root[3], "", false},
        {"raise to the forced all-in", {b(120), r(499)}, raise_node, "", false},
        {"no bet offered", {x(), b(50)}, 0, "action mismatch", true},
        {"no check offered", {b(120), x()}, 0, "action mismatch", true},
        {"ends with a fold", {b(120), f()}, 0, "terminal", false},
        {"ends at showdown", {x(), x()}, 0, "terminal", false},
        {"past a terminal", {x(), x(), x()}, 0, "terminal", false},
    };
    for (const Case& c : cases) {
        gto::CardSwaps swaps;
        // Captured afresh for each case so a log line belongs to its own line of play. The capture
        // is read before any ASSERT, since leaving early would keep it open.
        testing::internal::CaptureStderr();
        auto w = gto::navigate(s, c.line, board({"2c", "7d", "9h"}), swaps);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("[walker]") != std::string::npos, c.logged) << c.name << ": " << log;
        if (*c.error) {
            ASSERT_FALSE(w.ok()) << c.name;
            EXPECT_EQ(w.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(w.ok()) << c.name << ": " << w.error();
            EXPECT_EQ(w->node, c.node) << c.name;
            // This tree has no chance nodes, so history holds exactly one entry per edge.
            EXPECT_EQ(w->history.size(), c.line.size()) << c.name;
        }
        EXPECT_TRUE(swaps.empty()) << c.name;
    }
}

TEST(Navigate, BoardCardsAtChanceNodes) {
    const Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip(), 2);
    struct Case {
        const char* name;
        std::vector<gto::ActionEdge> line;
        gto::NavBoard board;
        const char* error;
        gto::CardSwaps swaps;
    };
    // The line x, x ends at the chance node, and navigate wants the turn card even when no action
    // follows it.
    const Case cases[] = {
        {"no turn", {x(), x()}, board({"2c", "7d", "9h"}), "missing turn/river card", {}},
        {"no turn, line past it", {x(), x(), x()}, board({"2c", "7d", "9h"}), "missing turn/river card", {}},
        {"turn on the flop", {x(), x()}, board({"2c", "7d", "9h", "2c"}), "card not available at chance node", {}},
        {"turn", {x(), x()}, board({"2c", "7d", "9h", "Kd"}), "", {}},
    };
    const std::size_t root_chance = s.tree.children(s.tree.children(0)[0])[0];
    const auto& turn_cards = s.tree.chance(root_chance).cards;
    const std::uint64_t kd = std::uint64_t(std::find(turn_cards.begin(), turn_cards.end(), card("Kd")) - turn_cards.begin());
    for (const Case& c : cases) {
        gto::CardSwaps swaps;
        auto w = gto::navigate(s, c.line, c.board, swaps);
        // Checked before the error branch so failed navigations are covered too. A plain tree
        // deals every suit itself and needs no swap.
        EXPECT_EQ(swaps, c.swaps) << c.name;
        if (*c.error) {
            ASSERT_FALSE(w.ok()) << c.name;
            EXPECT_EQ(w.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(w.ok()) << c.name << ": " << w.error();
        // The deal is a step of its own in the history: two checks at index 0, then the position
        // of Kd in the turn list.
        EXPECT_EQ(w->history, (std::vector<std::uint64_t>{0, 0, kd})) << c.name;
        EXPECT_EQ(w->card_swaps, c.swaps) << c.name;
    }
    const gto::NavBoard flop_only = board({"2c", "7d", "9h"});
    // With 3 as the last argument the result is the turn cards, whether the line stops at the deal
    // or runs on past it with a turn card on the board. A line that ends in a fold gives an empty
    // list.
    EXPECT_EQ(gto::navigate_runout(s, std::vector<gto::ActionEdge>{x(), x()}, flop_only, 3), turn_cards);
    EXPECT_EQ(gto::navigate_runout(s, std::vector<gto::ActionEdge>{x(), x(), x()}, board({"2c", "7d", "9h", "Kd"}), 3),
              turn_cards);
    EXPECT_TRUE(gto::navigate_runout(s, std::vector<gto::ActionEdge>{x(), b(50), f()}, flop_only, 3).empty());
}

// Monotone flop on an iso tree: an off-suit turn falls into the class of its rank, whose
// representative is the club; the walker swaps suits and later cards follow the swap.
TEST(Navigate, IsoTreeRelabelsSuitsFromTurnToRiver) {
    const std::vector<Card> flop = cards({"As", "Ks", "Qs"});
    auto tree = gto::build_tree_iso(half_pot_config(), flop);
    ASSERT_TRUE(tree.ok());
    // Both ranges hold every image of their hands under swaps of clubs, diamonds and hearts, the
    // suits this flop lacks. An iso tree needs that symmetry.
    const Solver s = solved(std::move(tree.value()), flop,
                            hands({{"2d4h", 1.0f}, {"2c4h", 1.0f}, {"2c4d", 1.0f}, {"2d4c", 1.0f}, {"2h4c", 1.0f},
                                   {"2h4d", 1.0f}, {"JhTh", 1.0f}, {"JcTc", 1.0f}, {"JdTd", 1.0f}}),
                            hands({{"9c9d", 1.0f}, {"9c9h", 1.0f}, {"9d9h", 1.0f}, {"5h6h", 1.0f}, {"5c6c", 1.0f},
                                   {"5d6d", 1.0f}}),
                            2);
    // Two checks on the flop and two on the turn, so the line ends at the river deal and needs
    // both board cards.
    const std::vector<gto::ActionEdge> to_river{x(), x(), x(), x()};
    struct Case {
        const char* name;
        const char* river;
        gto::CardSwaps swaps;
        const char* tree_river;  // the representative the river class deals
    };
    // The turn 2d becomes 2c, which exchanges diamonds and clubs from then on: a real 5d is 5c in
    // the tree and a real 5c is 5d. Hearts are untouched by that swap, but after a club turn
    // diamonds and hearts are still interchangeable, so 5h joins the class of 5d and adds a second
    // swap.
    const Case cases[] = {
        {"river in the turn's real suit", "5d", {{card("2d"), card("2c")}}, "5c"},
        {"river in the representative's real suit", "5c", {{card("2d"), card("2c")}}, "5d"},
        {"second swap", "5h", {{card("2d"), card("2c")}, {card("5h"), card("5d")}}, "5d"},
    };
    for (const Case& c : cases) {
        gto::CardSwaps swaps;
        auto w = gto::navigate(s, to_river, board({"As", "Ks", "Qs", "2d", c.river}), swaps);
        ASSERT_TRUE(w.ok()) << c.name << ": " << w.error();
        EXPECT_EQ(swaps, c.swaps) << c.name;
        // Replay the history to find the river class the walker took.
        Walker v(s);
        Card dealt_river = 0;
        for (std::uint64_t i : w->history) {
            // Read before play moves v off the chance node. The turn is overwritten by the river,
            // so the last deal remains.
            if (s.tree.nodes[v.node].kind == gto::NodeKind::Chance) dealt_river = s.tree.chance(v.node).cards[i];
            ASSERT_TRUE(play(v, i).ok());
        }
        EXPECT_EQ(dealt_river, card(c.tree_river)) << c.name;
        // real_card undoes the swaps: in the second-swap case the tree's 5d must come back as 5h.
        EXPECT_EQ(w->real_card(card(c.tree_river)), card(c.river)) << c.name;
    }
    // The river classes offered after the swapped turn come back in real suits, so each one
    // navigates to its own class.
    const std::vector<Card> offered =
        gto::navigate_runout(s, to_river, board({"As", "Ks", "Qs", "2d"}), 4);
    // With no cards offered, the loop and the uniqueness check below would pass without testing
    // anything.
    ASSERT_FALSE(offered.empty());
    std::vector<std::uint64_t> nodes;
    for (Card river : offered) {
        gto::NavBoard bd = board({"As", "Ks", "Qs", "2d"});
        bd[4] = river;
        gto::CardSwaps swaps;
        auto w = gto::navigate(s, to_river, bd, swaps);
        ASSERT_TRUE(w.ok()) << poker_eval::card_text(river);
        // The single swap is the turn's. A second one would mean the offered card was not its
        // class's representative once translated.
        EXPECT_EQ(swaps.size(), 1u) << poker_eval::card_text(river) << " lands on its representative";
        nodes.push_back(w->node);
    }
    // Sorting puts equal nodes side by side, so finding no adjacent pair proves each offered card
    // reached a different node.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(std::adjacent_find(nodes.begin(), nodes.end()), nodes.end());
}

}  // namespace
