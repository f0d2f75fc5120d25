// Node views: labels, EVs normalised by the compatible opponent reach, showdown equities
// against an O(n²) reference, grid aggregation, and per-hand results in real suits on iso trees.
#include "walker_fixtures.h"

#include "gto-engine/src/node_view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace walker_fixtures;
using gto::NodeAction;
using gto::Solver;
using gto::Walker;

// The same all-in action appears in both node lists. What the list offers decides the wording:
// beside a check an all-in is a bet, while beside a fold and a call it is a raise. The label and
// the percentage are therefore not a property of the action alone.
TEST(FormatActionLabel, ShortAndLongForms) {
    const std::vector<NodeAction> open{NodeAction::check(), NodeAction::bet(50), NodeAction::all_in(900)};
    const std::vector<NodeAction> facing{NodeAction::fold(), NodeAction::call(50), NodeAction::raise(200),
                                         NodeAction::all_in(900)};
    struct Case {
        const char* name;
        NodeAction action;
        const std::vector<NodeAction>* node;
        int pot;
        gto::ActionKind kind;
        const char* label;
        const char* display;
        int amount;
    };
    using K = gto::ActionKind;
    // The percentage is the amount over the pot, rounded to a whole number: 50 into 150 is 33.3,
    // so 33, and 1 into 200 is 0.5, so 1. A pot of zero or less gives 0 instead of a division. An
    // all-in label carries the chips (A900) while its kind still carries the percentage, 900 / 150
    // = 600. A card is no betting action and falls back to the "?" label.
    const Case cases[] = {
        {"fold", NodeAction::fold(), &facing, 150, {K::Fold, 0}, "F", "Fold", 0},
        {"check", NodeAction::check(), &open, 150, {K::Check, 0}, "X", "Check", 0},
        {"call", NodeAction::call(50), &facing, 200, {K::Call, 0}, "C", "Call 50", 50},
        {"bet a third", NodeAction::bet(50), &open, 150, {K::Bet, 33}, "B33", "Bet 50", 50},
        {"half rounds away from zero", NodeAction::bet(1), &open, 200, {K::Bet, 1}, "B1", "Bet 1", 1},
        {"raise", NodeAction::raise(200), &facing, 200, {K::Raise, 100}, "R100", "Raise to 200", 200},
        {"all-in bet", NodeAction::all_in(900), &open, 150, {K::Bet, 600}, "A900", "Bet 900 (all-in)", 900},
        {"all-in raise", NodeAction::all_in(900), &facing, 200, {K::Raise, 450}, "A900", "Raise to 900 (all-in)", 900},
        {"pot 0", NodeAction::bet(50), &open, 0, {K::Bet, 0}, "B0", "Bet 50", 50},
        {"negative pot", NodeAction::raise(50), &facing, -5, {K::Raise, 0}, "R0", "Raise to 50", 50},
        {"card", NodeAction::card_of(card("Ah")), &open, 150, {K::Check, 0}, "?", "?", 0},
    };
    for (const Case& c : cases) {
        const gto::ActionEdge e = gto::format_action_label(c.action, *c.node, Player::Ip, c.pot);
        EXPECT_EQ(e.kind.tag, c.kind.tag) << c.name;
        EXPECT_EQ(e.kind.pct, c.kind.pct) << c.name;
        EXPECT_EQ(e.label, c.label) << c.name;
        EXPECT_EQ(e.display, c.display) << c.name;
        EXPECT_EQ(e.amount, c.amount) << c.name;
        EXPECT_EQ(e.player, Player::Ip) << c.name;
    }
}

// Taking the first edge twice leads from the root to the node where the turn is dealt. Its 49
// edges are the 52 cards less the three on the flop.
TEST(BuildNodeView, ChanceNodeListsCardsOnly) {
    const Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip(), 2);
    Walker w(s);
    ASSERT_TRUE(play(w, 0).ok());
    ASSERT_TRUE(play(w, 0).ok());
    const gto::NodeView v = gto::build_node_view(w, 100);
    ASSERT_EQ(v.actions.size(), 49u);
    // The second member of an action pair is its index among the node's edges, so a caller can
    // hand it back to the walker even though all the labels here read alike.
    for (std::size_t i = 0; i < 49; ++i) {
        EXPECT_EQ(v.actions[i].first.label, "?");
        EXPECT_EQ(v.actions[i].first.display, "?");
        EXPECT_EQ(v.actions[i].second, i);
    }
    // Nobody acts at a chance node, so the vectors that hold one entry per hand or per hand and
    // action stay empty. Code that reads a view must check for this before indexing by hand; the
    // player field still holds a value, OOP.
    EXPECT_TRUE(v.strategy.empty() && v.reach.empty() && v.combos.empty() && v.combo_evs.empty() &&
                v.combo_equity.empty() && v.combo_action_evs.empty());
    EXPECT_EQ(v.player, Player::Oop);
}

// A fold is worth exactly minus the chips the folder committed, whatever the rake and the
// card removal: the cached value is divided by the opponent reach the hand can meet.
TEST(BuildNodeView, FoldIsWorthMinusTheCommittedChips) {
    struct Case {
        const char* name;
        float rake_rate, rake_cap;
        const char* turn;
        const char* river;
    };
    // The river card changes which hands are blocked and the rake changes what a showdown pays.
    // Neither may move the value of a fold, so the cases vary both against one expected number.
    const Case cases[] = {
        {"unraked, turn Qs", 0.0f, 0.0f, "Qs", "3s"},
        {"raked, turn Qs", 0.05f, 4.0f, "Qs", "3s"},
        {"raked, turn 5h, river Kh", 0.05f, 4.0f, "5h", "Kh"},
        {"unraked, turn Kh, river 6c", 0.0f, 0.0f, "Kh", "6c"},
    };
    for (const Case& c : cases) {
        Solver s = solved(chance_tree(c.rake_rate, c.rake_cap), polar_flop(), chance_oop(), chance_ip());
        // The EV cache has to be filled before the view is built, since a view made without it has
        // no EVs at all.
        gto::compute_evs(s);
        gto::CardSwaps swaps;
        // Flop bet 50 and call, the turn checked through, then OOP bets 100 on the river:
        // IP has 50 in.
        auto w = gto::navigate(s, std::vector<gto::ActionEdge>{b(50), walker_fixtures::c(), x(), x(), b(100)},
                               board({"2c", "7d", "9h", c.turn, c.river}), swaps);
        ASSERT_TRUE(w.ok()) << c.name << ": " << w.error();
        const gto::NodeView v = gto::build_node_view(*w, 300);
        ASSERT_EQ(v.player, Player::Ip) << c.name;
        ASSERT_EQ(v.actions[0].first.label, "F") << c.name;
        ASSERT_EQ(v.combo_action_evs.size(), s.ip.size()) << c.name;
        int live = 0;
        // Hands that meet the board have no reach and are passed over. The count of live hands
        // then makes sure that the check did not succeed merely because the loop skipped
        // everything.
        for (std::size_t h = 0; h < s.ip.size(); ++h) {
            if (v.reach[h] <= 0.0f) continue;
            ++live;
            EXPECT_NEAR(v.combo_action_evs[h][0], -50.0f, 1e-3f) << c.name << " hand " << h;
        }
        EXPECT_GT(live, 3) << c.name;
    }
}

TEST(BuildNodeView, NoOpponentReachGivesZeroEvs) {
    Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip(), 4);
    gto::compute_evs(s);
    Walker w(s);
    // Zeroing IP's reach at the root makes the divisor of OOP's EVs zero. The view must answer
    // with exact zeros, because a plain 0 / 0 would give NaN and fail these comparisons.
    std::fill(w.ip_reach.begin(), w.ip_reach.end(), 0.0f);
    const gto::NodeView v = gto::build_node_view(w, 100);
    ASSERT_EQ(v.combo_evs.size(), s.oop.size());
    for (float e : v.combo_evs) EXPECT_EQ(e, 0.0f);
    for (const auto& row : v.combo_action_evs)
        for (float e : row) EXPECT_EQ(e, 0.0f);
}

// Equities do not depend on the EV cache: they are filled, one per hand, on a solver for which
// compute_evs was not called, while both EV vectors stay empty.
TEST(BuildNodeView, WithoutCacheEvsAreEmpty) {
    const Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip(), 2);
    const gto::NodeView v = gto::build_node_view(Walker(s), 100);
    EXPECT_TRUE(v.combo_evs.empty());
    EXPECT_TRUE(v.combo_action_evs.empty());
    EXPECT_EQ(v.combo_equity.size(), s.oop.size());
}

// Board 9c Td Jh Qs Kc makes a straight that only an ace improves.
Tree board_straight_tree() {
    Builder bld;
    bld.t.starting_pot = 100;
    bld.river = card("Kc");
    Builder* b = &bld;
    // The root has a single edge, a check straight into the showdown, so no betting affects the
    // equities. The test below asks for node 1, that showdown.
    b->decision(Player::Oop, 100, {0, 0}, {check()}, {[=] { return b->showdown(100, {0, 0}, card("Qs")); }});
    return std::move(bld.t);
}

TEST(ComputeBrowseValues, TiesAndFullyBlockedHands) {
    const Solver s = build(board_straight_tree(), cards({"9c", "Td", "Jh"}),
                           hands({{"4c5c", 1.0f}, {"2d4h", 1.0f}, {"Ah2s", 1.0f}}),
                           hands({{"2d3c", 1.0f}, {"2d6s", 0.5f}, {"4h8s", 0.0f}}));
    const std::vector<double> wo = weights(s.oop), wi = weights(s.ip);
    // The starting weights serve as reaches here. They are narrowed to float because that is the
    // type the reach arguments take.
    const gto::ValuePair v = gto::compute_browse_values(s, 1, std::vector<float>(wo.begin(), wo.end()),
                                                        std::vector<float>(wi.begin(), wi.end()));
    // 4c5c plays the board, as do 2d3c and 2d6s, so both weights land in ties and the result is
    // half. 2d4h shares the 2d with both of those and the remaining 4h8s has weight 0, so nothing
    // is left to divide by and the equity is 0. For 2d3c the sum is 0.5 * 1 from the tie and 0
    // from the loss, over a reach of 2, which is 0.25.
    EXPECT_EQ(v.oop[0], 0.5f) << "ties with every opponent hand";
    EXPECT_EQ(v.oop[1], 0.0f) << "every opponent hand with reach shares a card";
    EXPECT_EQ(v.oop[2], 1.0f) << "the ace wins";
    EXPECT_EQ(v.ip[0], 0.25f);  // ties 4c5c, loses to Ah2s, 2d4h is blocked
}

// Equity by enumerating every compatible pair, in f64.
std::vector<double> brute_equity(const Solver& s, std::size_t node, Player p, const std::vector<float>& opp_reach) {
    const auto& mine = list_of(s, p);
    const auto& theirs = list_of(s, gto::other(p));
    std::vector<double> out(mine.size(), 0.0);
    for (std::size_t h = 0; h < mine.size(); ++h) {
        // A rank of 0 marks a hand that shares a card with the board. Such a hand keeps the equity
        // 0 it was initialised with.
        const int rh = runout_rank(s, node, mine[h]);
        if (rh == 0) continue;
        double win = 0, lose = 0, tie = 0;
        for (std::size_t o = 0; o < theirs.size(); ++o) {
            // Opponent hands that share a card with this one cannot be dealt together with it, so
            // they count neither in the numerator nor in the total.
            if (!disjoint(mine[h], theirs[o]) || opp_reach[o] == 0) continue;
            const int ro = runout_rank(s, node, theirs[o]);
            if (ro == 0) continue;  // meets the board
            (rh > ro ? win : rh < ro ? lose : tie) += opp_reach[o];
        }
        const double t = win + lose + tie;
        // A tie counts half. With win 1.0, tie 0.5 and lose 0.5 the equity is (1.0 + 0.25) / 2.0 =
        // 0.625. With no compatible opponent the total is 0 and so is the result.
        out[h] = t > 0 ? (win + 0.5 * tie) / t : 0.0;
    }
    return out;
}

TEST(ComputeBrowseValues, ShowdownMatchesPairwiseEnumeration) {
    const Solver s = build(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip());
    // The reaches are uneven and each side has one hand at zero, so a mix-up of the two sides or
    // of hand order would show. OOP's equities are weighted by IP's reach and the other way round,
    // which is why the brute-force calls below take the opposite vector.
    const std::vector<float> ro{0.3f, 1.0f, 0.0f, 0.7f, 0.2f, 1.0f, 0.9f}, ri{1.0f, 0.4f, 0.8f, 0.0f, 1.0f, 0.6f, 0.5f};
    int checked = 0;
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        if (s.tree.nodes[i].kind != gto::NodeKind::Showdown) continue;
        const gto::ValuePair v = gto::compute_browse_values(s, i, ro, ri);
        const auto eo = brute_equity(s, i, Player::Oop, ri), ei = brute_equity(s, i, Player::Ip, ro);
        for (std::size_t h = 0; h < ro.size(); ++h) EXPECT_NEAR(v.oop[h], eo[h], 1e-6) << "node " << i << " OOP " << h;
        for (std::size_t h = 0; h < ri.size(); ++h) EXPECT_NEAR(v.ip[h], ei[h], 1e-6) << "node " << i << " IP " << h;
        ++checked;
    }
    // Guards against a tree without showdown nodes, for which the loop would compare nothing and
    // still pass.
    EXPECT_GT(checked, 8);
}

TEST(ComputeBrowseValues, AfterABetFollowsTheCall) {
    const Solver s = build(polar_river_tree(100, 50), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}}),
                           hands({{"AhAd", 1.0f}, {"AsAc", 0.5f}}));
    const std::vector<float> ro{1.0f, 0.5f}, ri{1.0f, 0.5f};
    // Node 2 faces a bet. Equity needs a showdown, which the fold does not lead to, so the values
    // are taken from the node after the call, child 1. They have to match exactly, being the same
    // computation on the same reaches.
    const auto facing = gto::compute_browse_values(s, 2, ro, ri);
    const auto called = gto::compute_browse_values(s, s.tree.children(2)[1], ro, ri);
    EXPECT_EQ(facing.oop, called.oop);
    EXPECT_EQ(facing.ip, called.ip);
    // 9c9s beats both pairs of aces and 4c5c loses to both, so the expected values are exactly 1
    // and 0.
    EXPECT_EQ(facing.oop, (std::vector<float>{1.0f, 0.0f}));
}

TEST(ClassCell, PairsSuitedOffsuit) {
    struct Case {
        const char* a;
        const char* b;
        int row, col;
    };
    // Index 0 is the ace and 12 the deuce. Suited hands put the higher rank in the row, offsuit
    // hands put it in the column: AKs is (0, 1) and AKo is (1, 0). Pairs lie on the diagonal, and
    // the order of the two cards does not matter.
    const Case cases[] = {{"Ah", "As", 0, 0}, {"Ah", "Kh", 0, 1}, {"Kh", "Ah", 0, 1}, {"Ah", "Kd", 1, 0},
                          {"2c", "2d", 12, 12}, {"3d", "2c", 12, 11}, {"3c", "2c", 11, 12}};
    for (const Case& c : cases)
        EXPECT_EQ(gto::class_cell(card(c.a), card(c.b)), std::make_pair(c.row, c.col)) << c.a << c.b;
}

TEST(Aggregation, GridMixAndCellsAgreeWithDirectSums) {
    Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip(), 6);
    gto::compute_evs(s);
    const gto::NodeView v = gto::build_node_view(Walker(s), 100);
    const std::size_t n = v.reach.size(), a_count = v.actions.size();
    const std::vector<float> mix = gto::compute_action_mix(v);
    ASSERT_EQ(mix.size(), a_count);
    // The root offers two actions, so their overall shares must add up to one.
    EXPECT_NEAR(mix[0] + mix[1], 1.0f, 1e-6f);
    for (std::size_t h = 0; h < n; ++h) {
        const auto [row, col] = gto::class_cell(v.combos[h][0], v.combos[h][1]);
        double total = 0, want0 = 0;
        // The reference sum finds a hand's cell mates by comparing cells. The first n entries of
        // the strategy belong to action 0, so strategy[k] is how often hand k takes it, and the
        // weight is the hand's reach.
        for (std::size_t k = 0; k < n; ++k)
            if (gto::class_cell(v.combos[k][0], v.combos[k][1]) == std::make_pair(row, col))
                total += v.reach[k], want0 += v.reach[k] * v.strategy[k];
        const auto cell = gto::aggregate_class_grid(v, row, col);
        // At the root each hand still has its starting weight, so the cell of any listed hand must
        // yield a result.
        ASSERT_TRUE(cell.has_value()) << h;
        EXPECT_NEAR((*cell)[0], want0 / total, 1e-6) << h;
        EXPECT_NEAR((*cell)[0] + (*cell)[1], 1.0f, 1e-6f) << h;
        const auto freq = gto::sum_class_action_frequency(v, row, col, 1);
        ASSERT_TRUE(freq.has_value());
        EXPECT_NEAR(*freq, (*cell)[1], 1e-6f) << h;
        const auto combos = gto::collect_class_combos(v, row, col);
        ASSERT_FALSE(combos.empty());
        EXPECT_EQ(combos[0].action_evs.size(), a_count);
    }
    // AA holds no hand; a cell whose hands have no reach gives nothing either.
    EXPECT_FALSE(gto::aggregate_class_grid(v, 0, 0).has_value());
    EXPECT_FALSE(gto::sum_class_action_frequency(v, 0, 0, 0).has_value());
    // The reach of one cell is cleared in a copy, so the hands are still listed but weigh nothing.
    // The averages must then be absent, not 0 / 0, and the list of combos leaves such hands out.
    gto::NodeView zero = v;
    const auto [row, col] = gto::class_cell(v.combos[0][0], v.combos[0][1]);
    for (std::size_t h = 0; h < n; ++h)
        if (gto::class_cell(v.combos[h][0], v.combos[h][1]) == std::make_pair(row, col)) zero.reach[h] = 0.0f;
    EXPECT_FALSE(gto::aggregate_class_grid(zero, row, col).has_value());
    EXPECT_FALSE(gto::sum_class_action_frequency(zero, row, col, 0).has_value());
    EXPECT_TRUE(gto::collect_class_combos(zero, row, col).empty());
}

// Monotone flop, off-suit turn 2d dealt as the class's representative 2c: per hand, the
// view speaks of the real board, so the hand holding 2d is the blocked one.
TEST(BuildNodeView, IsoTreeReportsHandsInRealSuits) {
    const std::vector<Card> flop = cards({"As", "Ks", "Qs"});
    auto tree = gto::build_tree_iso(half_pot_config(), flop);
    ASSERT_TRUE(tree.ok());
    // Suit-symmetric over c, d, h (the suits the flop lacks), as the iso tree requires.
    Solver s = solved(std::move(tree.value()), flop,
                      hands({{"2d4h", 1.0f}, {"2c4h", 1.0f}, {"2c4d", 1.0f}, {"2d4c", 1.0f}, {"2h4c", 1.0f},
                             {"2h4d", 1.0f}, {"JhTh", 1.0f}, {"JcTc", 1.0f}, {"JdTd", 1.0f}}),
                      hands({{"9c9d", 1.0f}, {"9c9h", 1.0f}, {"9d9h", 1.0f}, {"5h6h", 1.0f}, {"5c6c", 1.0f},
                             {"5d6d", 1.0f}, {"3d3h", 1.0f}, {"3c3d", 1.0f}, {"3c3h", 1.0f}}),
                      0);
    gto::compute_evs(s);
    gto::CardSwaps swaps;
    // The path names the real turn 2d, but the tree holds only the 2c branch for that suit class.
    // navigate takes that branch and records the exchange in swaps, which the view needs to turn
    // hands back into real suits.
    auto w = gto::navigate(s, std::vector<gto::ActionEdge>{x(), x()}, board({"As", "Ks", "Qs", "2d"}), swaps);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(swaps, (gto::CardSwaps{{card("2d"), card("2c")}}));
    const gto::NodeView v = gto::build_node_view(*w, 100);
    ASSERT_EQ(v.player, Player::Oop);
    // The lookup compares the cards in the order given, so callers must name them as the combo
    // stores them. After a failed search it returns 0, which keeps the later indexing in range
    // while the test is already marked as failed.
    auto find = [&](const char* a, const char* b) -> std::size_t {
        for (std::size_t h = 0; h < v.combos.size(); ++h)
            if (v.combos[h] == std::array<Card, 2>{card(a), card(b)}) return h;
        ADD_FAILURE() << "no combo " << a << b;
        return 0;
    };
    // In the tree's own suits the branch deals 2c and blocks 2c4h. After the exchange of 2c and 2d
    // the blocked hand must be 2d4h, so swapped results for these two would mean that the
    // relabelling was skipped.
    const std::size_t real_turn = find("2d", "4h"), twin = find("2c", "4h");
    EXPECT_EQ(v.reach[real_turn], 0.0f) << "holds the real turn card";
    EXPECT_GT(v.reach[twin], 0.0f) << "the representative's twin is live";
    EXPECT_GT(v.combo_equity[twin], 0.0f);
    EXPECT_EQ(v.reach[twin], 0.5f);  // weight 1, half of it checks (uniform, unsolved)
    // Both lie in the same 42o cell, which the relabelling cannot change.
    EXPECT_EQ(gto::class_cell(card("2d"), card("4h")), gto::class_cell(card("2c"), card("4h")));
    // The live 42o hands are the four that hold no 2d; 2c4h among them, at half its weight.
    const auto cell = gto::collect_class_combos(v, 12 - 0, 12 - 2);
    // Six 42o hands were listed. 2d4h and 2d4c hold the turn card, which leaves 2c4h, 2c4d, 2h4c
    // and 2h4d.
    ASSERT_EQ(cell.size(), 4u);
    for (const auto& c : cell) {
        EXPECT_NE(c.c1, card("2d"));
        EXPECT_NE(c.c2, card("2d"));
        EXPECT_EQ(c.reach, 0.5f);
    }
}

}  // namespace
