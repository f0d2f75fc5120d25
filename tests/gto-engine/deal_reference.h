// A slow reference that values a strategy profile by dealing every card explicitly.
//
// For every pair of hands that share no card with each other or the flop, every turn and
// river card that can come for that pair is dealt one by one (each equally likely among
// the cards left for the pair) and the profile is played down the tree; payoffs are summed
// in f64 on the physical seven cards. It shares no arithmetic with the engine: no class
// weights, no card sums; the only divisor is the count of cards left for the pair.
//
// On a suit-isomorphic tree each physical card is mapped to its class with a suit
// relabelling built along the deal; a hand acts with the strategy row of its relabelled
// image, so ranges must be closed under the suit swaps the deal uses (else it throws).
// Best responses are taken per physical information set (own hand, physical board, line).
#pragma once

#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/cfr/terminal.h"
#include "gto-engine/src/tree.h"
#include "poker_eval/card.h"
#include "poker_eval/eval/seven.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace deal_ref {

using gto::Card;
using gto::NodeKind;
using gto::Player;
using gto::Tree;
using gto::WeightedCombo;

// Probability that the acting player's hand `hand` (index into its list) takes action
// `action` at Decision node `node`.
using Profile = std::function<double(std::size_t node, std::size_t hand, std::size_t action)>;

struct Spot {
    const Tree* tree = nullptr;
    std::vector<Card> flop;  // three cards
    std::vector<WeightedCombo> oop;
    std::vector<WeightedCombo> ip;

    const std::vector<WeightedCombo>& hands(Player p) const { return p == Player::Oop ? oop : ip; }
};

inline Spot spot_of(const gto::Solver& s) { return {&s.tree, s.board, s.oop, s.ip}; }

// A path from the root: at a Decision node the child index, at a Chance node the
// physical card dealt.
using Line = std::vector<std::size_t>;

struct ProfileValues {
    std::vector<double> oop;  // per OOP hand: Σ_o w_o × E[payoff]
    std::vector<double> ip;   // per IP hand: Σ_h w_h × E[payoff]
    double value_oop = 0.0;   // Σ_h w_h v_h / compatible_weight
    double value_ip = 0.0;
    double compatible_weight = 0.0;
};

struct BestResponse {
    std::vector<double> hands;  // per responder hand, counterfactual like ProfileValues
    double value = 0.0;         // normalised by the compatible weight
};

struct Exploitability {
    double value_oop = 0.0, value_ip = 0.0;
    double br_oop = 0.0, br_ip = 0.0;
    double percent = 0.0;  // of the starting pot
};

namespace detail {

inline const poker_eval::HandEvaluator& evaluator() {
    static const poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
    return *ev;
}

inline bool holds(const WeightedCombo& h, Card c) { return h.c1 == c || h.c2 == c; }
inline bool disjoint(const WeightedCombo& a, const WeightedCombo& b) {
    return !holds(b, a.c1) && !holds(b, a.c2);
}
inline bool meets(const WeightedCombo& h, const std::vector<Card>& board) {
    return std::any_of(board.begin(), board.end(), [&](Card c) { return holds(h, c); });
}

[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error("deal reference: " + what); }

// The physical cards dealt so far and the suit relabelling that reads them on the tree.
struct Deal {
    std::vector<Card> board;
    std::array<int, 4> perm{0, 1, 2, 3};  // physical suit -> tree suit

    Card relabel(Card c) const {
        return poker_eval::make_card(poker_eval::card_rank(c), perm[std::size_t(poker_eval::card_suit(c))]);
    }
    bool identity() const { return perm == std::array<int, 4>{0, 1, 2, 3}; }
};

// Deals physical card c at a chance node: finds the class holding c's image, swaps that
// image's suit with the representative's so the child is read in the class's own terms.
inline std::size_t deal_card(const Tree& t, std::size_t node, Deal& d, Card c) {
    if (std::find(d.board.begin(), d.board.end(), c) != d.board.end())
        fail("card " + poker_eval::card_text(c) + " is already on the board");
    const gto::ChanceClasses& ch = t.chance(node);
    const Card image = d.relabel(c);
    for (std::size_t k = 0; k < ch.classes.size(); ++k) {
        if (std::find(ch.classes[k].begin(), ch.classes[k].end(), image) == ch.classes[k].end()) continue;
        const Card rep = ch.cards[k];
        if (poker_eval::card_rank(rep) != poker_eval::card_rank(image)) fail("class mixes ranks");
        const int s1 = poker_eval::card_suit(image), s2 = poker_eval::card_suit(rep);
        for (int& s : d.perm) s = s == s1 ? s2 : s == s2 ? s1 : s;
        d.board.push_back(c);
        return t.children(node)[k];
    }
    fail("chance node " + std::to_string(node) + " has no class holding " + poker_eval::card_text(image));
}

// Per-pair weights, OOP hand major.
using Pairs = std::vector<double>;

struct Walker {
    const Spot& spot;
    const Profile& profile;
    Player responder = Player::None;  // maximises instead of following the profile
    bool equity = false;              // first non-fold child, win shares instead of chips
    std::array<std::unordered_map<int, std::size_t>, 2> index;

    Walker(const Spot& s, const Profile& p, Player r, bool eq) : spot(s), profile(p), responder(r), equity(eq) {
        for (Player q : {Player::Oop, Player::Ip}) {
            const auto& l = spot.hands(q);
            for (std::size_t i = 0; i < l.size(); ++i)
                index[gto::index_of(q)].emplace(poker_eval::combo_index(l[i].c1, l[i].c2), i);
        }
    }

    std::size_t no() const { return spot.ip.size(); }

    // The strategy row a physical hand uses under the deal's relabelling.
    std::size_t row(Player p, std::size_t hand, const Deal& d) const {
        if (d.identity()) return hand;
        const WeightedCombo& h = spot.hands(p)[hand];
        const Card a = d.relabel(h.c1), b = d.relabel(h.c2);
        const auto& m = index[gto::index_of(p)];
        const auto it = m.find(poker_eval::combo_index(a, b));
        if (it == m.end())
            fail("the " + std::string(p == Player::Oop ? "OOP" : "IP") + " range holds " +
                 poker_eval::card_text(h.c1) + poker_eval::card_text(h.c2) + " but not its suit image " +
                 poker_eval::card_text(a) + poker_eval::card_text(b) + "; iso trees need suit-symmetric ranges");
        return it->second;
    }

    // Multiplies the pairs by the acting player's probability of action a.
    void apply(Pairs& r, std::size_t node, Player p, std::size_t a, const Deal& d) const {
        const auto& mine = spot.hands(p);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            const double pr = profile(node, row(p, i, d), a);
            for (std::size_t j = 0; j < spot.hands(gto::other(p)).size(); ++j) {
                double& x = p == Player::Oop ? r[i * no() + j] : r[j * no() + i];
                x *= pr;
            }
        }
    }

    // Σ over pairs of reach × payoff, contracted to each player's hands with the other's
    // range weight: [0] per OOP hand, [1] per IP hand. At the responder's decisions its
    // entry takes the best action per hand (the other entry is then meaningless).
    std::array<std::vector<double>, 2> walk(std::size_t node, const Deal& d, const Pairs& reach) const {
        const Tree& t = *spot.tree;
        const gto::Node& n = t.nodes[node];
        std::array<std::vector<double>, 2> out{std::vector<double>(spot.oop.size(), 0.0),
                                               std::vector<double>(spot.ip.size(), 0.0)};
        if (std::all_of(reach.begin(), reach.end(), [](double x) { return x == 0.0; })) return out;
        switch (n.kind) {
            case NodeKind::Fold:
            case NodeKind::Showdown: terminal(node, d, reach, out); return out;
            case NodeKind::Chance: {
                // Cards that can come for each pair: not on the board, not in either hand.
                std::vector<int> left(reach.size(), 0);
                for (std::size_t h = 0; h < spot.oop.size(); ++h)
                    for (std::size_t o = 0; o < no(); ++o)
                        for (Card e = 0; e < 52; ++e)
                            left[h * no() + o] += !holds(spot.oop[h], e) && !holds(spot.ip[o], e) &&
                                                  std::find(d.board.begin(), d.board.end(), e) == d.board.end();
                for (Card c = 0; c < 52; ++c) {
                    if (std::find(d.board.begin(), d.board.end(), c) != d.board.end()) continue;
                    Pairs r = reach;
                    for (std::size_t h = 0; h < spot.oop.size(); ++h)
                        for (std::size_t o = 0; o < no(); ++o) {
                            double& x = r[h * no() + o];
                            x = holds(spot.oop[h], c) || holds(spot.ip[o], c) ? 0.0 : x / left[h * no() + o];
                        }
                    Deal next = d;
                    const std::size_t child = deal_card(t, node, next, c);
                    add(out, walk(child, next, r));
                }
                return out;
            }
            case NodeKind::Decision: {
                const auto kids = t.children(node);
                const auto acts = t.actions(node);
                if (equity) {
                    std::size_t a = 0;
                    while (a < acts.size() && acts[a].kind == gto::ActionType::Fold) ++a;
                    if (a == acts.size()) return out;
                    return walk(kids[a], d, reach);
                }
                const std::size_t me = gto::index_of(n.player);
                if (n.player == responder) out[me].assign(out[me].size(), -std::numeric_limits<double>::infinity());
                for (std::size_t a = 0; a < kids.size(); ++a) {
                    Pairs r = reach;
                    if (n.player != responder) apply(r, node, n.player, a, d);
                    const auto v = walk(kids[a], d, r);
                    if (n.player == responder) {
                        for (std::size_t h = 0; h < v[me].size(); ++h) out[me][h] = std::max(out[me][h], v[me][h]);
                        for (std::size_t h = 0; h < v[1 - me].size(); ++h) out[1 - me][h] += v[1 - me][h];
                    } else {
                        add(out, v);
                    }
                }
                return out;
            }
        }
        return out;
    }

    static void add(std::array<std::vector<double>, 2>& out, const std::array<std::vector<double>, 2>& v) {
        for (std::size_t p = 0; p < 2; ++p)
            for (std::size_t i = 0; i < v[p].size(); ++i) out[p][i] += v[p][i];
    }

    void terminal(std::size_t node, const Deal& d, const Pairs& reach, std::array<std::vector<double>, 2>& out) const {
        const Tree& t = *spot.tree;
        const gto::Node& n = t.nodes[node];
        const double payout = double(t.pot_of(n)) - gto::terminal_rake(t.pot_of(n), t.rake_rate, t.rake_cap);
        const double c[2] = {double(n.contributions[0]), double(n.contributions[1])};
        std::vector<int> rank_oop, rank_ip;
        if (n.kind == NodeKind::Showdown) {
            if (d.board.size() != 5) fail("showdown at node " + std::to_string(node) + " before the river");
            auto rank = [&](const WeightedCombo& h) {
                const std::array<std::size_t, 7> all{h.c1, h.c2, d.board[0], d.board[1], d.board[2], d.board[3],
                                                     d.board[4]};
                return int(poker_eval::eval_seven(evaluator(), all));
            };
            for (const auto& h : spot.oop) rank_oop.push_back(rank(h));
            for (const auto& o : spot.ip) rank_ip.push_back(rank(o));
        }
        for (std::size_t h = 0; h < spot.oop.size(); ++h)
            for (std::size_t o = 0; o < no(); ++o) {
                const double r = reach[h * no() + o];
                if (r == 0.0) continue;
                double pay[2];
                if (n.kind == NodeKind::Fold) {
                    const std::size_t w = gto::index_of(n.player);
                    for (std::size_t p = 0; p < 2; ++p)
                        pay[p] = equity ? 0.0 : p == w ? payout - c[p] : -c[p];
                } else {
                    // share of the pot each player takes: 1, 0 or 1/2
                    const double s_oop = rank_oop[h] > rank_ip[o] ? 1.0 : rank_oop[h] < rank_ip[o] ? 0.0 : 0.5;
                    const double share[2] = {s_oop, 1.0 - s_oop};
                    for (std::size_t p = 0; p < 2; ++p) pay[p] = equity ? share[p] : share[p] * payout - c[p];
                }
                out[0][h] += spot.ip[o].weight * r * pay[0];
                out[1][o] += spot.oop[h].weight * r * pay[1];
            }
    }
};

// 1 for pairs that share no card with each other or the flop, else 0.
inline Pairs root_pairs(const Spot& s) {
    Pairs r(s.oop.size() * s.ip.size(), 0.0);
    for (std::size_t h = 0; h < s.oop.size(); ++h)
        for (std::size_t o = 0; o < s.ip.size(); ++o)
            r[h * s.ip.size() + o] =
                disjoint(s.oop[h], s.ip[o]) && !meets(s.oop[h], s.flop) && !meets(s.ip[o], s.flop) ? 1.0 : 0.0;
    return r;
}

inline double normalised(const Spot& s, Player p, const std::vector<double>& v, double compatible) {
    const auto& l = s.hands(p);
    double t = 0.0;
    for (std::size_t i = 0; i < l.size(); ++i) t += l[i].weight * v[i];
    return compatible > 0.0 ? t / compatible : 0.0;
}

// The node a line reaches, its deal, and the pairs weighted by the profile probabilities
// of every player but `p` along the line (the line's cards zero the pairs holding them).
struct LineEnd {
    std::size_t node = 0;
    Deal deal;
    Pairs reach;
};

inline LineEnd follow(const Spot& s, const Profile& profile, const Line& line, Player p) {
    const Walker w(s, profile, Player::None, false);
    LineEnd e{0, Deal{s.flop, {0, 1, 2, 3}}, root_pairs(s)};
    const Tree& t = *s.tree;
    for (std::size_t step : line) {
        const gto::Node& n = t.nodes[e.node];
        if (n.kind == NodeKind::Decision) {
            if (step >= n.num_children()) fail("action " + std::to_string(step) + " out of range");
            if (n.player != p) w.apply(e.reach, e.node, n.player, step, e.deal);
            e.node = t.children(e.node)[step];
        } else if (n.kind == NodeKind::Chance) {
            if (step >= 52) fail("card " + std::to_string(step) + " out of range");
            const Card c = Card(step);
            for (std::size_t h = 0; h < s.oop.size(); ++h)
                for (std::size_t o = 0; o < s.ip.size(); ++o)
                    if (holds(s.oop[h], c) || holds(s.ip[o], c)) e.reach[h * s.ip.size() + o] = 0.0;
            e.node = deal_card(t, e.node, e.deal, c);
        } else {
            fail("the line runs past a terminal");
        }
    }
    return e;
}

// Walks below the line's node and divides by each hand's compatible opponent reach.
inline std::vector<double> per_hand_at_line(const Spot& s, const Profile& profile, const Line& line, Player p,
                                            bool equity) {
    const LineEnd e = follow(s, profile, line, p);
    const Walker w(s, profile, Player::None, equity);
    const auto v = w.walk(e.node, e.deal, e.reach);
    const std::size_t me = gto::index_of(p);
    std::vector<double> out(s.hands(p).size(), 0.0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double reach = 0.0;
        for (std::size_t j = 0; j < s.hands(gto::other(p)).size(); ++j) {
            const std::size_t k = p == Player::Oop ? i * s.ip.size() + j : j * s.ip.size() + i;
            reach += s.hands(gto::other(p))[j].weight * e.reach[k];
        }
        out[i] = reach > 0.0 ? v[me][i] / reach : 0.0;
    }
    return out;
}

}  // namespace detail

// Σ over compatible pairs of w_h × w_o.
inline double compatible_weight(const Spot& s) {
    const detail::Pairs r = detail::root_pairs(s);
    double t = 0.0;
    for (std::size_t h = 0; h < s.oop.size(); ++h)
        for (std::size_t o = 0; o < s.ip.size(); ++o) t += s.oop[h].weight * s.ip[o].weight * r[h * s.ip.size() + o];
    return t;
}

// Both players' values when both follow `profile`.
inline ProfileValues profile_values(const Spot& s, const Profile& profile) {
    const detail::Walker w(s, profile, Player::None, false);
    auto v = w.walk(0, detail::Deal{s.flop, {0, 1, 2, 3}}, detail::root_pairs(s));
    ProfileValues out;
    out.compatible_weight = compatible_weight(s);
    out.oop = std::move(v[0]);
    out.ip = std::move(v[1]);
    out.value_oop = detail::normalised(s, Player::Oop, out.oop, out.compatible_weight);
    out.value_ip = detail::normalised(s, Player::Ip, out.ip, out.compatible_weight);
    return out;
}

// The responder's best response to the other player following `profile` (the
// responder's own entries of the profile are not read).
inline BestResponse best_response(const Spot& s, Player responder, const Profile& profile) {
    const detail::Walker w(s, profile, responder, false);
    auto v = w.walk(0, detail::Deal{s.flop, {0, 1, 2, 3}}, detail::root_pairs(s));
    BestResponse out;
    out.hands = std::move(v[gto::index_of(responder)]);
    out.value = detail::normalised(s, responder, out.hands, compatible_weight(s));
    return out;
}

inline Exploitability exploitability(const Spot& s, const Profile& profile) {
    const ProfileValues pv = profile_values(s, profile);
    Exploitability e;
    e.value_oop = pv.value_oop;
    e.value_ip = pv.value_ip;
    e.br_oop = best_response(s, Player::Oop, profile).value;
    e.br_ip = best_response(s, Player::Ip, profile).value;
    e.percent = ((e.br_oop + e.br_ip) - (e.value_oop + e.value_ip)) / std::max(s.tree->starting_pot, 1) * 100.0;
    return e;
}

// The tree node a line reaches.
inline std::size_t line_node(const Spot& s, const Line& line) {
    return detail::follow(s, [](std::size_t, std::size_t, std::size_t) { return 1.0; }, line, Player::Oop).node;
}

// Player p's EV (chips since the root) of each of its hands at the line's node: opponent
// reach along the line times the pair's value below, over the compatible opponent reach.
inline std::vector<double> line_evs(const Spot& s, const Profile& profile, const Line& line, Player p) {
    return detail::per_hand_at_line(s, profile, line, p, false);
}

// Player p's showdown equity of each hand at the line's node: below it the first non-fold
// action is taken at every decision, folds count 0 and ties 1/2; opponents weighted by
// their reach along the line, runouts by the cards that can come for the pair.
inline std::vector<double> line_equities(const Spot& s, const Profile& profile, const Line& line, Player p) {
    return detail::per_hand_at_line(s, profile, line, p, true);
}

// Every action of every decision equally likely.
inline Profile uniform_profile(const Tree& t) {
    return [&t](std::size_t node, std::size_t, std::size_t) { return 1.0 / double(t.nodes[node].child_count); };
}

// The solver's average strategy as a profile; each node's rows are read once, on first use.
inline Profile average_profile(const gto::Solver& s) {
    auto rows = std::make_shared<std::vector<std::vector<float>>>(s.tree.size());
    return [&s, rows](std::size_t node, std::size_t hand, std::size_t action) {
        std::vector<float>& row = (*rows)[node];
        if (row.empty()) row = gto::average_strategy(s, node);
        return double(row[hand * s.tree.nodes[node].child_count + action]);
    };
}

}  // namespace deal_ref
