// Small hand-built spots shared by the solver tests, and slow pairwise references to check
// the engine against: terminals summed over every compatible hand pair, chance nodes
// walked class by class, and best responses found by trying every pure strategy.
#pragma once

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/tree.h"
#include "poker_eval/card.h"
#include "poker_eval/eval/seven.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace solver_fixtures {

using gto::Action;
using gto::ActionType;
using gto::Card;
using gto::Player;
using gto::Tree;
using gto::WeightedCombo;

inline Card card(const char* text) { return poker_eval::parse_card(text).value(); }

inline std::vector<Card> cards(std::initializer_list<const char*> texts) {
    std::vector<Card> out;
    for (const char* t : texts) out.push_back(card(t));
    return out;
}

struct HandSpec {
    const char* text;  // four characters, e.g. "AhKd"
    float weight;
};

inline std::vector<WeightedCombo> hands(std::initializer_list<HandSpec> list) {
    std::vector<WeightedCombo> out;
    for (const HandSpec& h : list) {
        const std::string t = h.text;
        out.push_back({h.weight, card(t.substr(0, 2).c_str()), card(t.substr(2, 2).c_str())});
    }
    return out;
}

inline const poker_eval::HandEvaluator& evaluator() {
    static const poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
    return *ev;
}

// n DCFR iterations with the default schedule except that strategy sums move from the first
// iteration (no warm-up), so short runs exercise both updates.
inline void run_dcfr(gto::Solver& s, int n) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) {
        gto::update_discounts(s);
        s.warmup = false;
        std::vector<float> ro, ri;
        for (const auto& h : s.oop) ro.push_back(h.weight);
        for (const auto& h : s.ip) ri.push_back(h.weight);
        (void)gto::cfr_traverse(s, 0, ro, ri);
        s.iteration += 1;
    }
    testing::internal::GetCapturedStderr();
}

inline Action check() { return {ActionType::Check, "check", 0}; }
inline Action fold() { return {ActionType::Fold, "fold", 0}; }
inline Action bet(int x) { return {ActionType::Bet, "bet " + std::to_string(x), x}; }
inline Action call(int x) { return {ActionType::Call, "call " + std::to_string(x), x}; }

using Contrib = std::array<std::int32_t, 2>;

// Builds nodes in pre-order: each helper appends its node, then its children.
struct Builder {
    Tree t;
    Card river = 0;

    std::uint64_t showdown(int pot, Contrib c, Card turn) {
        const Card sd[2] = {turn, river};
        return t.add_showdown(pot, c, sd);
    }
    std::uint64_t decision(Player p, int pot, Contrib c, std::vector<Action> actions,
                           const std::vector<std::function<std::uint64_t()>>& children) {
        const std::uint64_t n = t.add_decision(p, pot, c, actions);
        for (std::size_t j = 0; j < children.size(); ++j) t.set_child(n, j, children[j]());
        return n;
    }
    // OOP check → showdown, or bet b → IP fold / call.
    std::uint64_t river_line(int pot, Contrib c, Card turn, int b) {
        return decision(Player::Oop, pot, c, {check(), bet(b)},
                        {[=, this] { return showdown(pot, c, turn); },
                         [=, this] {
                             const Contrib cb{c[0] + b, c[1]};
                             return decision(Player::Ip, pot + b, cb, {fold(), call(b)},
                                             {[=, this] { return t.add_fold(Player::Oop, pot + b, cb); },
                                              [=, this] {
                                                  return showdown(pot + 2 * b, {cb[0], cb[1] + b}, turn);
                                              }});
                         }});
    }
};

// A polarised river spot on 2c 7d 9h Js 3s: OOP holds the nuts (a set) or air, IP one
// bluff-catcher; OOP checks (showdown) or bets `b` into `pot`, IP folds or calls.
inline Tree polar_river_tree(int pot, int b) {
    Builder bld;
    bld.t.starting_pot = pot;
    bld.river = card("3s");
    const Card turn = card("Js");
    bld.river_line(pot, {0, 0}, turn, b);
    return std::move(bld.t);
}
inline std::vector<Card> polar_flop() { return cards({"2c", "7d", "9h"}); }

// A whole small spot on the polar flop, dealt like the real game (every turn and river card
// that can come): an OOP half-pot bet on the flop and on the river that IP folds or calls,
// checks otherwise. Plain tree (the hands below are not suit-symmetric), about 28,000 nodes.
inline Tree chance_tree(float rake_rate, float rake_cap) {
    gto::TreeBuildConfig cfg;
    cfg.flop.oop_bets = {0.5f};
    cfg.river.oop_bets = {0.5f};
    cfg.starting_pot = 100;
    cfg.effective_stack = 200;
    cfg.rake_rate = rake_rate;
    cfg.rake_cap = rake_cap;
    return gto::build_tree(cfg, polar_flop()).value();
}

// Hands for chance_tree: one is in both lists (same-hand index), none meets the flop.
inline std::vector<WeightedCombo> chance_oop() {
    return hands({{"KhQh", 1.0f}, {"AcJc", 0.5f}, {"8s8d", 1.0f}, {"TdTs", 0.8f}, {"5s6s", 1.0f}, {"JdJh", 0.7f},
                  {"4h4d", 1.0f}});
}
inline std::vector<WeightedCombo> chance_ip() {
    return hands({{"KhQh", 0.6f}, {"QdQc", 1.0f}, {"AsKs", 1.0f}, {"6c6d", 0.9f}, {"5dJs", 1.0f}, {"9c9s", 0.4f},
                  {"4c4s", 1.0f}});
}

inline gto::Solver build(Tree tree, std::vector<Card> flop, std::vector<WeightedCombo> oop,
                         std::vector<WeightedCombo> ip, bool f16 = false, std::uint64_t buckets = 0) {
    testing::internal::CaptureStderr();  // construction diagnostics
    auto s = gto::from_live(std::move(tree), std::move(flop), std::move(oop), std::move(ip), evaluator(), f16,
                            buckets, true);
    testing::internal::GetCapturedStderr();
    return std::move(s.value());
}

// ---------------------------------------------------------------------------------------
// Pairwise references.

inline bool disjoint(const WeightedCombo& a, const WeightedCombo& b) {
    return a.c1 != b.c1 && a.c1 != b.c2 && a.c2 != b.c1 && a.c2 != b.c2;
}
inline bool holds(const WeightedCombo& h, Card c) { return h.c1 == c || h.c2 == c; }

// Rank of a hand on the node's runout, 0 when it meets the board.
inline int runout_rank(const gto::Solver& s, std::size_t node, const WeightedCombo& h) {
    std::vector<Card> b = s.board;
    for (Card c : s.tree.showdown_cards(node)) b.push_back(c);
    for (Card c : b)
        if (holds(h, c)) return 0;
    const std::array<std::size_t, 7> all{h.c1, h.c2, b[0], b[1], b[2], b[3], b[4]};
    return int(poker_eval::eval_seven(evaluator(), all)) + 1;
}

// Payoff to player p (hand h) against opponent hand o at a terminal; nullopt when the pair
// does not count (shared card, or the opponent meets the runout).
inline double terminal_payoff(const gto::Solver& s, std::size_t node, Player p, const WeightedCombo& h,
                              const WeightedCombo& o, bool& counts) {
    const gto::Node& nd = s.tree.nodes[node];
    const double d = double(gto::terminal_payout(s.tree.pot_of(nd), s.tree.rake_rate, s.tree.rake_cap));
    const double c = nd.contributions[gto::index_of(p)];
    counts = disjoint(h, o);
    if (nd.kind == gto::NodeKind::Fold) return nd.player == p ? d - c : -c;
    const int rh = runout_rank(s, node, h), ro = runout_rank(s, node, o);
    if (rh == 0 || ro == 0) counts = false;
    return rh > ro ? d - c : rh < ro ? -c : d / 2 - c;
}

inline const std::vector<WeightedCombo>& list_of(const gto::Solver& s, Player p) {
    return p == Player::Oop ? s.oop : s.ip;
}

// Player p's value of each hand when both players follow `strategy(node, hand, action)`
// (opponent reach carried as a vector, own reach left out: counterfactual values).
using StrategyFn = std::function<double(std::size_t node, std::size_t hand, std::size_t action)>;

inline std::vector<double> reference_values(const gto::Solver& s, std::size_t node, Player p,
                                            const std::vector<double>& opp_reach, const StrategyFn& own,
                                            const StrategyFn& opp) {
    const gto::Node& nd = s.tree.nodes[node];
    const auto& mine = list_of(s, p);
    const auto& theirs = list_of(s, gto::other(p));
    std::vector<double> v(mine.size(), 0.0);
    switch (nd.kind) {
        case gto::NodeKind::Fold:
        case gto::NodeKind::Showdown:
            for (std::size_t h = 0; h < mine.size(); ++h)
                for (std::size_t o = 0; o < theirs.size(); ++o) {
                    bool counts = false;
                    const double pay = terminal_payoff(s, node, p, mine[h], theirs[o], counts);
                    if (counts) v[h] += pay * opp_reach[o];
                }
            return v;
        case gto::NodeKind::Chance: {
            // Plain trees: one card per child; a pair that can meet sees 52 − board − 4 cards.
            const gto::ChanceClasses& ch = s.tree.chance(node);
            double cards = 0;
            for (auto w : ch.weights) cards += w;
            const auto kids = s.tree.children(node);
            for (std::size_t k = 0; k < ch.cards.size(); ++k) {
                const Card c = ch.cards[k];
                std::vector<double> r = opp_reach;
                for (std::size_t o = 0; o < theirs.size(); ++o)
                    if (holds(theirs[o], c)) r[o] = 0;
                const auto cv = reference_values(s, kids[k], p, r, own, opp);
                for (std::size_t h = 0; h < mine.size(); ++h)
                    if (!holds(mine[h], c)) v[h] += cv[h];
            }
            for (double& x : v) x /= cards - 4;
            return v;
        }
        case gto::NodeKind::Decision: {
            const auto kids = s.tree.children(node);
            for (std::size_t a = 0; a < kids.size(); ++a) {
                std::vector<double> r = opp_reach;
                if (nd.player != p)
                    for (std::size_t o = 0; o < theirs.size(); ++o) r[o] *= opp(node, o, a);
                const auto cv = reference_values(s, kids[a], p, r, own, opp);
                for (std::size_t h = 0; h < mine.size(); ++h)
                    v[h] += (nd.player == p ? own(node, h, a) : 1.0) * cv[h];
            }
            return v;
        }
    }
    return v;
}

inline std::vector<double> weights(const std::vector<WeightedCombo>& l) {
    std::vector<double> w;
    for (const auto& h : l) w.push_back(h.weight);
    return w;
}

// Average strategy straight from the strategy sums: entry / column total, 1/A when 0.
inline StrategyFn average_of(const gto::Solver& s) {
    return [&s](std::size_t node, std::size_t h, std::size_t a) {
        const std::size_t n = s.tree.nodes[node].child_count;
        if (n == 1) return 1.0;  // a single action holds no row
        const std::vector<float> row = gto::read_node(s.strategy_sum, node);
        const std::size_t w = row.size() / n;
        double t = 0;
        for (std::size_t b = 0; b < n; ++b) t += row[b * w + h];
        return t > 0 ? row[a * w + h] / t : 1.0 / double(n);
    };
}

// Normalised value: Σ weight × value over own hands / the weight of the pairs that can meet.
inline double normalised(const gto::Solver& s, Player p, const std::vector<double>& v) {
    double w = 0, t = 0;
    for (const auto& h : s.oop)
        for (const auto& o : s.ip)
            if (disjoint(h, o)) w += double(h.weight) * o.weight;
    const auto& l = list_of(s, p);
    for (std::size_t h = 0; h < l.size(); ++h) t += v[h] * l[h].weight;
    return t / w;
}

}  // namespace solver_fixtures
