#include "deal_reference.h"
#include "solver_fixtures.h"

#include "gto-engine/src/iso.h"
#include "gto-engine/src/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using deal_ref::Profile;
using deal_ref::Spot;
using gto::ActionType;
using gto::Card;
using gto::Player;
using gto::Tree;
using gto::WeightedCombo;

Card card(std::string_view t) { return *poker_eval::parse_card(t); }

std::vector<Card> cards(std::string_view t) {
    std::vector<Card> out;
    for (std::size_t i = 0; i + 2 <= t.size(); i += 2) out.push_back(card(t.substr(i, 2)));
    return out;
}

WeightedCombo hand(std::string_view t, float w = 1.0f) { return {w, card(t.substr(0, 2)), card(t.substr(2, 2))}; }

std::vector<WeightedCombo> range(std::initializer_list<const char*> texts) {
    std::vector<WeightedCombo> out;
    for (const char* t : texts) out.push_back(hand(t));
    return out;
}

const std::vector<Card> kFlop = cards("2c7d9h");

gto::StreetSizing sizing(std::vector<float> oop_bets, std::vector<float> ip_bets = {}) {
    gto::StreetSizing s;
    s.oop_bets = std::move(oop_bets);
    s.ip_bets = std::move(ip_bets);
    return s;
}

gto::TreeBuildConfig config(gto::StreetSizing flop, gto::StreetSizing turn, gto::StreetSizing river,
                            float rake_rate = 0.0f, float rake_cap = 0.0f) {
    gto::TreeBuildConfig c;
    c.starting_pot = 100;
    c.effective_stack = 1000;
    c.flop = std::move(flop);
    c.turn = std::move(turn);
    c.river = std::move(river);
    c.rake_rate = rake_rate;
    c.rake_cap = rake_cap;
    return c;
}

// Every street checked through to a showdown of the starting pot.
Tree check_down(float rake_rate = 0.0f, float rake_cap = 0.0f) {
    return *gto::build_tree(config({}, {}, {}, rake_rate, rake_cap), kFlop);
}

// Checks to the river, where OOP checks (IP checks behind) or bets the pot (IP folds or calls).
Tree river_bet() { return *gto::build_tree(config({}, {}, sizing({1.0f})), kFlop); }

// Each player takes its first available action kind in preference order.
Profile pure(const Tree& t, std::vector<ActionType> oop, std::vector<ActionType> ip) {
    return [&t, oop, ip](std::size_t node, std::size_t, std::size_t a) {
        const auto acts = t.actions(node);
        for (ActionType k : t.nodes[node].player == Player::Oop ? oop : ip)
            for (std::size_t j = 0; j < acts.size(); ++j)
                if (acts[j].kind == k) return j == a ? 1.0 : 0.0;
        return a == 0 ? 1.0 : 0.0;
    };
}

// Win and tie probability of hand a against hand b, counted over every ordered turn and
// river that can come.
struct Odds {
    double win = 0, tie = 0;
};
Odds odds(const WeightedCombo& a, const WeightedCombo& b) {
    const auto& ev = deal_ref::detail::evaluator();
    int wins = 0, ties = 0, runs = 0;
    auto used = [&](Card c) {
        return c == a.c1 || c == a.c2 || c == b.c1 || c == b.c2 || c == kFlop[0] || c == kFlop[1] || c == kFlop[2];
    };
    for (Card t = 0; t < 52; ++t)
        for (Card r = 0; r < 52; ++r) {
            if (t == r || used(t) || used(r)) continue;
            const auto ra = poker_eval::eval_seven(ev, {a.c1, a.c2, kFlop[0], kFlop[1], kFlop[2], t, r});
            const auto rb = poker_eval::eval_seven(ev, {b.c1, b.c2, kFlop[0], kFlop[1], kFlop[2], t, r});
            ++runs;
            wins += ra > rb;
            ties += ra == rb;
        }
    EXPECT_EQ(runs, 45 * 44);
    return {double(wins) / runs, double(ties) / runs};
}

TEST(DealReference, CheckDownPaysThePotByShowdownOdds) {
    const WeightedCombo aa = hand("AcAd", 0.5f), kk = hand("KhKs", 2.0f);
    const Odds o = odds(aa, kk);
    std::printf("AcAd vs KhKs on 2c7d9h: win %.6f tie %.6f\n", o.win, o.tie);
    struct Case {
        float rate, cap;
        double rake;
    };
    for (const Case& c : {Case{0.0f, 0.0f, 0.0}, Case{0.05f, 3.0f, 3.0}, Case{0.1f, 20.0f, 10.0}}) {
        const Tree t = check_down(c.rate, c.cap);
        const Spot s{&t, kFlop, {aa}, {kk}};
        const auto v = deal_ref::profile_values(s, deal_ref::uniform_profile(t));
        const double payout = 100.0 - c.rake;
        EXPECT_DOUBLE_EQ(v.compatible_weight, 1.0);
        EXPECT_NEAR(v.value_oop, payout * (o.win + o.tie / 2), 1e-9) << c.rate;
        EXPECT_NEAR(v.value_oop + v.value_ip, payout, 1e-9) << c.rate;
        EXPECT_NEAR(v.oop[0], 2.0 * v.value_oop, 1e-9);  // counterfactual: the opponent's weight 2
        EXPECT_NEAR(v.ip[0], 0.5 * v.value_ip, 1e-9);
    }
}

// OOP folds at once, or bets and IP must fold: chips move without any showdown.
TEST(DealReference, ForcedFoldsGiveClosedForms) {
    struct Case {
        bool oop_folds;
        float rate, cap;
        double oop, ip;
    };
    const Case cases[] = {
        {true, 0.0f, 0.0f, 0.0, 100.0},
        {true, 0.05f, 3.0f, 0.0, 97.0},
        {false, 0.0f, 0.0f, 100.0, 0.0},
        {false, 0.1f, 20.0f, 85.0, 0.0},  // rake 15 from the 150 pot
    };
    for (const Case& c : cases) {
        Tree t;
        t.starting_pot = 100;
        t.rake_rate = c.rate;
        t.rake_cap = c.cap;
        if (c.oop_folds) {
            const gto::Action fold{ActionType::Fold, "fold", 0};
            const auto root = t.add_decision(Player::Oop, 100, {0, 0}, {&fold, 1});
            t.set_child(root, 0, t.add_fold(Player::Ip, 100, {0, 0}));
        } else {
            const gto::Action bet{ActionType::Bet, "bet 50", 50}, fold{ActionType::Fold, "fold", 0};
            const auto root = t.add_decision(Player::Oop, 100, {0, 0}, {&bet, 1});
            const auto facing = t.add_decision(Player::Ip, 150, {50, 0}, {&fold, 1});
            t.set_child(root, 0, facing);
            t.set_child(facing, 0, t.add_fold(Player::Oop, 150, {50, 0}));
        }
        // 2c3c meets the flop; AcQc blocks AcAd and KhQh blocks AhKh.
        const Spot s{&t, kFlop, {hand("AcAd", 1.0f), hand("AhKh", 0.5f), hand("2c3c", 1.0f)},
                     {hand("AsKs", 1.0f), hand("KhQh", 2.0f), hand("AcQc", 0.5f)}};
        const auto v = deal_ref::profile_values(s, deal_ref::uniform_profile(t));
        EXPECT_DOUBLE_EQ(v.compatible_weight, 1.0 + 2.0 + 0.5 + 0.25);
        EXPECT_NEAR(v.value_oop, c.oop, 1e-12);
        EXPECT_NEAR(v.value_ip, c.ip, 1e-12);
        // per hand: payoff × the opponent weight it can meet
        const std::vector<double> oop_w{3.0, 1.5, 0.0}, ip_w{1.5, 1.0, 0.5};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(v.oop[i], c.oop * oop_w[i], 1e-12);
            EXPECT_NEAR(v.ip[i], c.ip * ip_w[i], 1e-12);
        }
        EXPECT_NEAR(deal_ref::exploitability(s, deal_ref::uniform_profile(t)).percent, 0.0, 1e-12);
    }
}

// On the river OOP checks or bets the pot; IP folds or calls. Against a fixed pure opponent
// the best response acts on each physical river: bet (or call) exactly when it wins.
TEST(DealReference, BestResponsePlaysEachPhysicalRiver) {
    const Tree t = river_bet();
    const WeightedCombo aa = hand("AcAd"), kk = hand("KhKs");
    const Spot s{&t, kFlop, {aa}, {kk}};
    const Odds o = odds(aa, kk);
    const double ip_win = 1.0 - o.win - o.tie;

    const auto always_fold = pure(t, {ActionType::Bet}, {ActionType::Fold});
    const auto always_call = pure(t, {ActionType::Check}, {ActionType::Call});
    const auto always_bet = pure(t, {ActionType::Bet}, {ActionType::Call});
    EXPECT_NEAR(deal_ref::best_response(s, Player::Oop, always_fold).value, 100.0, 1e-9);
    // bet 100 into 100 when winning (+200), tie either way (+50), check when losing (0)
    EXPECT_NEAR(deal_ref::best_response(s, Player::Oop, always_call).value, 200 * o.win + 50 * o.tie, 1e-9);
    EXPECT_NEAR(deal_ref::best_response(s, Player::Ip, always_bet).value, 200 * ip_win + 50 * o.tie, 1e-9);

    const auto e = deal_ref::exploitability(s, always_fold);
    EXPECT_NEAR(e.value_oop, 100.0, 1e-9);
    EXPECT_NEAR(e.value_ip, 0.0, 1e-9);
    EXPECT_NEAR(e.br_oop, 100.0, 1e-9);
    EXPECT_NEAR(e.percent, e.br_ip, 1e-9);  // a 100 pot: chips are percent
    std::printf("river bet: OOP BR vs calls %.6f, IP BR vs bets %.6f\n", 200 * o.win + 50 * o.tie,
                200 * ip_win + 50 * o.tie);
}

TEST(DealReference, LineValuesWeighOpponentsByReach) {
    const Tree down = check_down(), bet = river_bet();
    // IP calls a river bet with KK a quarter of the time, always with QQ.
    const Profile calls = [&bet](std::size_t node, std::size_t h, std::size_t a) {
        if (bet.nodes[node].child_count == 1) return 1.0;
        if (bet.nodes[node].player == Player::Oop) return 0.5;
        const double call = h == 0 ? 0.25 : 1.0;
        return a == 1 ? call : 1.0 - call;
    };
    const std::vector<WeightedCombo> oop{hand("AcAd")};
    const deal_ref::Line turn_kd{0, 0, card("Kd")};
    const deal_ref::Line river_bet_line{0, 0, card("Kd"), 0, 0, card("4s"), 1};
    deal_ref::Line called = river_bet_line;
    called.push_back(1);
    struct Case {
        const Tree* tree;
        std::vector<WeightedCombo> ip;
        deal_ref::Line line;
        Player player;
        bool equity;
        std::vector<double> expected;
    };
    // After the Kd turn AA wins only on the two aces left (2 of 44 rivers) against KK and
    // loses only on the two queens left against QQ.
    const Case cases[] = {
        {&down, {hand("KhKs", 1.0f), hand("QhQs", 3.0f)}, turn_kd, Player::Oop, true, {(2 + 3 * 42) / 176.0}},
        {&down, {hand("KhKs", 1.0f), hand("QhQs", 3.0f)}, turn_kd, Player::Oop, false, {100 * (2 + 3 * 42) / 176.0}},
        {&down, {hand("KhKs", 1.0f), hand("QhQs", 3.0f)}, turn_kd, Player::Ip, true, {42 / 44.0, 2 / 44.0}},
        {&down, {hand("KhKs", 1.0f), hand("QhQs", 3.0f), hand("KdQd")}, turn_kd, Player::Ip, false,
         {100 * 42 / 44.0, 100 * 2 / 44.0, 0.0}},  // KdQd meets the turn
        // facing the bet: KK folds 3/4 (+100) and calls 1/4 (−100), QQ calls and loses (+200)
        {&bet, {hand("KhKs"), hand("QhQs")}, river_bet_line, Player::Oop, false, {(50 + 200) / 2.0}},
        // at the called showdown the opponents count by call probability
        {&bet, {hand("KhKs"), hand("QhQs")}, called, Player::Oop, false, {(0.25 * -100 + 200) / 1.25}},
        {&bet, {hand("KhKs"), hand("QhQs")}, called, Player::Ip, false, {200.0, -100.0}},
        {&bet, {hand("KhKs"), hand("QhQs")}, called, Player::Oop, true, {1.0 / 1.25}},
    };
    for (const Case& c : cases) {
        const Spot s{c.tree, kFlop, oop, c.ip};
        const Profile p = c.tree == &bet ? calls : deal_ref::uniform_profile(*c.tree);
        const auto got = c.equity ? deal_ref::line_equities(s, p, c.line, c.player)
                                  : deal_ref::line_evs(s, p, c.line, c.player);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-9) << "case line " << c.line.size() << " hand " << i;
    }
}

// The card each node was dealt last in the tree's own terms (the flop's first card above
// the turn), for profiles that depend on suits.
std::vector<Card> last_dealt(const Tree& t, Card flop_card) {
    std::vector<Card> out(t.size(), flop_card);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto kids = t.children(i);
        for (std::size_t k = 0; k < kids.size(); ++k)
            out[kids[k]] = t.nodes[i].kind == gto::NodeKind::Chance ? t.chance(i).cards[k] : out[i];
    }
    return out;
}

// Suit-blind up to renaming: weights from suit equalities and ranks only, so any suit
// relabelling of hand and board gives the same row, while wrong relabelling would not.
Profile suit_profile(const Tree& t, const Spot& s) {
    auto last = std::make_shared<std::vector<Card>>(last_dealt(t, s.flop[0]));
    return [&t, &s, last](std::size_t node, std::size_t h, std::size_t a) {
        const WeightedCombo& x = s.hands(t.nodes[node].player)[h];
        const int suit = poker_eval::card_suit((*last)[node]);
        const int score = (poker_eval::card_suit(x.c1) == suit) + (poker_eval::card_suit(x.c2) == suit) +
                          2 * (poker_eval::card_suit(x.c1) == poker_eval::card_suit(x.c2)) +
                          poker_eval::card_rank(x.c1) + poker_eval::card_rank(x.c2);
        const std::size_t n = t.nodes[node].child_count;
        double total = 0;
        for (std::size_t b = 0; b < n; ++b) total += 1 + (score + b) % 3;
        return (1 + (score + a) % 3) / total;
    };
}

TEST(DealReference, IsoTreeMatchesPlainTree) {
    // Clubs and spades are absent from the flop: ranges closed under swapping them.
    const std::vector<Card> flop = cards("Ah7d2d");
    const auto cfg = config(sizing({0.5f}, {0.5f}), sizing({0.75f}), sizing({1.0f}, {1.0f}));
    const Tree plain = *gto::build_tree(cfg, flop);
    const Tree iso = *gto::build_tree_iso(cfg, flop);
    ASSERT_TRUE(iso.iso);
    ASSERT_LT(iso.size(), plain.size());
    const std::vector<WeightedCombo> oop = range({"KcKs", "QcQh", "QsQh", "AcKc", "AsKs", "8c8d", "8s8d", "JhTh"});
    const std::vector<WeightedCombo> ip = range({"KhKd", "AcQc", "AsQs", "9c9h", "9s9h", "Td9d", "5c5s"});
    const Spot ps{&plain, flop, oop, ip}, is{&iso, flop, oop, ip};
    for (auto make : {+[](const Tree& t, const Spot&) { return deal_ref::uniform_profile(t); },
                      +[](const Tree& t, const Spot& s) { return suit_profile(t, s); }}) {
        const Profile pp = make(plain, ps), ip_ = make(iso, is);
        const auto a = deal_ref::profile_values(ps, pp), b = deal_ref::profile_values(is, ip_);
        EXPECT_NEAR(a.value_oop + a.value_ip, 100.0, 1e-9);
        for (std::size_t h = 0; h < oop.size(); ++h) EXPECT_NEAR(a.oop[h], b.oop[h], 1e-9) << h;
        for (std::size_t o = 0; o < ip.size(); ++o) EXPECT_NEAR(a.ip[o], b.ip[o], 1e-9) << o;
        for (Player r : {Player::Oop, Player::Ip}) {
            const auto x = deal_ref::best_response(ps, r, pp), y = deal_ref::best_response(is, r, ip_);
            for (std::size_t h = 0; h < x.hands.size(); ++h) EXPECT_NEAR(x.hands[h], y.hands[h], 1e-9) << h;
        }
        const auto ea = deal_ref::exploitability(ps, pp), eb = deal_ref::exploitability(is, ip_);
        EXPECT_NEAR(ea.percent, eb.percent, 1e-9);
        EXPECT_GT(ea.percent, 1.0);
        std::printf("iso vs plain: value_oop %.6f value_ip %.6f br_oop %.6f br_ip %.6f expl %.6f%%\n", ea.value_oop,
                    ea.value_ip, ea.br_oop, ea.br_ip, ea.percent);
    }
    // KcKh's image under the club-spade swap is missing from the range.
    const Spot lopsided{&iso, flop, range({"KcKh"}), ip};
    EXPECT_THROW(deal_ref::profile_values(lopsided, deal_ref::uniform_profile(iso)), std::runtime_error);
}

TEST(DealReference, AverageProfileReadsTheSolversRows) {
    gto::Solver s = solver_fixtures::build(river_bet(), kFlop, {hand("AcAd"), hand("QcQd", 0.5f)},
                                           {hand("KhKs"), hand("8h8s")});
    solver_fixtures::run_dcfr(s, 3);
    const Profile got = deal_ref::average_profile(s);
    const solver_fixtures::StrategyFn sums = solver_fixtures::average_of(s);
    int mixed = 0;  // entries the iterations moved off 1/A
    for (std::size_t n = 0; n < s.tree.size(); ++n) {
        const std::size_t actions = s.tree.nodes[n].child_count;
        if (s.tree.nodes[n].kind != gto::NodeKind::Decision) continue;
        for (std::size_t h = 0; h < 2; ++h)
            for (std::size_t a = 0; a < actions; ++a) {
                ASSERT_NEAR(got(n, h, a), sums(n, h, a), 1e-6) << n;
                mixed += std::abs(got(n, h, a) - 1.0 / double(actions)) > 1e-3;
            }
    }
    EXPECT_GT(mixed, 0);
}

}  // namespace
