/*
 * Builds the per-hand picture of one tree node and folds it into grid cells. The walker supplies
 * the node and both reaches; strategy and cached values are read from the solver, brought into a
 * common hand order, and scaled by the opponent reach each hand can really meet. Equity takes a
 * separate path: a recursive walk gathers win shares and compatible reaches down to the showdowns,
 * and the division happens once at the top. The aggregations read only the finished view and rely
 * on its action-major strategy layout.
 */
#include "gto-engine/src/node_view.h"

#include "gto-engine/src/cfr/evs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace gto {

using namespace tree_view;

namespace {

// Below this share of the opponent's total, a compatible reach is rounding residue of the
// inclusion–exclusion sums, not a real opponent range.
constexpr double kResidue = 1e-9;

// Works in float and clamps at both ends: a tiny pot under a huge amount can exceed 32 bits, and
// converting such a float to an integer would be undefined. A bet of 50 into 150 gives 33.
std::uint32_t label_pct(std::int32_t amount, std::int32_t pot) {
    if (pot <= 0) return 0;
    const float pct = std::round(float(amount) / float(pot) * 100.0f);
    if (!(pct > 0.0f)) return 0;
    if (pct >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(pct);
}

// Per hand of one player: the opponent reach on hands sharing no card with it.
std::vector<double> compatible_reach(std::span<const HandCards> own, std::span<const std::uint16_t> own_same,
                                     std::span<const HandCards> opp, std::span<const float> opp_reach,
                                     double& total) {
    // Reach is summed once per card, so each own hand is answered with two subtractions instead of
    // a scan over the opponent's hands.
    std::array<double, 52> per_card{};
    total = 0.0;
    for (std::size_t q = 0; q < opp.size(); ++q) {
        const double r = opp_reach[q];
        if (r == 0.0) continue;
        total += r;
        per_card[opp[q][0]] += r;
        per_card[opp[q][1]] += r;
    }
    std::vector<double> out(own.size());
    for (std::size_t h = 0; h < own.size(); ++h) {
        double t = total - per_card[own[h][0]] - per_card[own[h][1]];
        // The opponent hand with the same two cards was subtracted twice, once under each card, so
        // it is added back once. With total 10, card sums 3 and 2 and a shared hand of 1, the
        // result is 10 - 3 - 2 + 1 = 6.
        if (own_same[h] != kNoSameHand) t += double(opp_reach[own_same[h]]);
        out[h] = t;
    }
    return out;
}

// One player's showdown sums on a table (own and opponent entry lists with sentinels):
// per hand the win share (wins + half the ties) and the compatible reach, both over the
// opponent hands possible on this runout — a hand meeting the board can neither win nor
// lose, and counting it would pull every equity toward 0.5. Hands without an entry get 0.
void showdown_sums(std::span<const SdEntry> own, std::span<const SdEntry> opp, std::span<const HandCards> own_cards,
                   std::span<const std::uint16_t> own_same, std::span<const float> opp_reach, std::span<float> win_out,
                   std::span<float> compat_out) {
    std::fill(win_out.begin(), win_out.end(), 0.0f);
    std::fill(compat_out.begin(), compat_out.end(), 0.0f);
    // Without two sentinels there is nothing between them, and the unsigned `last - first` below
    // would wrap around.
    if (own.size() < 2) return;
    const std::size_t first = 1, last = own.size() - 1;  // entries between the sentinels
    const std::size_t opp_first = 1, opp_last = opp.size() >= 2 ? opp.size() - 1 : 1;
    double total = 0.0;
    std::array<double, 52> per_card{};
    // The totals come from the table's entries, not from the full reach vector, so opponent hands
    // blocked by the board stay out of the denominator.
    for (std::size_t j = opp_first; j < opp_last; ++j) {
        const double r = opp_reach[opp[j].hand];
        if (r == 0.0) continue;
        total += r;
        per_card[sd_card1(opp[j].cards)] += r;
        per_card[sd_card2(opp[j].cards)] += r;
    }
    // Win: opponent hands strictly weaker; one upward sweep.
    std::vector<double> win(last - first, 0.0);
    {
        double sum = 0.0;
        std::array<double, 52> cs{};
        std::size_t j = opp_first;
        for (std::size_t i = first; i < last; ++i) {
            // Both lists must ascend in strength: `j` never moves back, because whatever is weaker
            // than one own hand is also weaker than the next. The sweep is therefore linear in the
            // two lengths.
            while (j < opp_last && opp[j].strength < own[i].strength) {
                const double r = opp_reach[opp[j].hand];
                if (r != 0.0) {
                    sum += r;
                    cs[sd_card1(opp[j].cards)] += r;
                    cs[sd_card2(opp[j].cards)] += r;
                }
                ++j;
            }
            const HandCards& hc = own_cards[own[i].hand];
            // No add-back is needed here or for the losses: the opponent's copy of the same two
            // cards ties, so it never enters a strictly weaker or strictly stronger sum.
            win[i - first] = sum - cs[hc[0]] - cs[hc[1]];
        }
    }
    // Lose: opponent hands strictly stronger; one downward sweep.
    double sum = 0.0;
    std::array<double, 52> cs{};
    std::size_t j = opp_last;
    // The decrement inside the condition visits `last - 1` down to `first` without the unsigned
    // index passing below its bound.
    for (std::size_t i = last; i-- > first;) {
        while (j > opp_first && opp[j - 1].strength > own[i].strength) {
            --j;
            const double r = opp_reach[opp[j].hand];
            if (r != 0.0) {
                sum += r;
                cs[sd_card1(opp[j].cards)] += r;
                cs[sd_card2(opp[j].cards)] += r;
            }
        }
        const std::size_t h = own[i].hand;
        const HandCards& hc = own_cards[h];
        const double lose = sum - cs[hc[0]] - cs[hc[1]];
        double t = total - per_card[hc[0]] - per_card[hc[1]];
        if (own_same[h] != kNoSameHand) t += double(opp_reach[own_same[h]]);
        // A hand that meets no real range keeps the zeros written at the start. The negated test
        // also skips a NaN reach.
        if (!(t > total * kResidue && t > 0.0)) continue;
        // Ties are t - win - lose, so win plus half the ties reduces to this form. With t = 10,
        // win = 6 and lose = 3 there is 1 tie, and 5 + 1.5 = 6.5.
        win_out[h] = float(0.5 * t + (win[i - first] - lose) * 0.5);
        compat_out[h] = float(t);
    }
}

// Win-share and compatible-reach sums of both players from `node` (rows of `out`: OOP win,
// IP win, OOP compat, IP compat). Chance nodes combine both sums like values, so the ratio
// is the equity over the deals that can come, not a mean of per-card ratios.
struct BrowseRows {
    std::span<float> win_o, win_i, compat_o, compat_i;
};

// Recurses to folds and showdowns and returns unnormalised sums. Dividing at a lower level would
// lose the weight each deal has for a hand, so the caller divides after the whole walk.
void browse_into(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
                 const BrowseRows& out, Workspace& ws) {
    const Node& nd = s.tree.nodes.at(node);
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    auto clear = [&] {
        for (std::span<float> r : {out.win_o, out.win_i, out.compat_o, out.compat_i}) std::fill(r.begin(), r.end(), 0.0f);
    };
    if (is_fold(nd)) return clear();
    if (is_showdown(nd)) {
        const ShowdownTable& t = s.showdowns.at(s.sd_index.at(node));
        // A player's sums are weighted by the other player's reach, hence `ri` for OOP and `ro`
        // for IP.
        showdown_sums(t.oop, t.ip, s.oop_cards, s.oop_same, ri, out.win_o, out.compat_o);
        showdown_sums(t.ip, t.oop, s.ip_cards, s.ip_same, ro, out.win_i, out.compat_i);
        return;
    }
    if (is_decision(nd)) {
        // The reaches pass through a decision unchanged, so betting does not narrow either range.
        // Only if all children are folds are the rows zeroed.
        for (std::size_t a = 0; a < nd.child_count; ++a) {
            const std::size_t child = child_of(s.tree, node, nd, a);
            if (!is_fold(s.tree.nodes.at(child))) return browse_into(s, child, ro, ri, out, ws);
        }
        return clear();
    }
    const ChanceClasses& ch = chance_view(s.tree, nd);
    const std::size_t kc = ch.cards.size();
    // Checked before any of the parallel lists is indexed by class, since the loop and the
    // combining step take `kc` as their common length.
    if (ch.weights.size() < kc || ch.classes.size() < kc || nd.child_count < kc)
        norvik::panic("chance node {} lacks weights, classes or children for its {} classes", node, kc);
    WorkspaceScope scope(ws);
    // Each class owns one row of `stride` floats, OOP hands first and IP hands after them. With 3
    // OOP and 2 IP hands, class 1 has OOP at 5..7 and IP at 8..9.
    const std::size_t stride = no + ni;
    std::span<float> wins = ws.floats(kc * stride), compats = ws.floats(kc * stride);
    std::span<float> so = ws.floats(no), si = ws.floats(ni);
    for (std::size_t k = 0; k < kc; ++k) {
        // `so` and `si` are overwritten for each class, which works because the recursion below
        // has finished with them before the next pass.
        class_child_reaches(s, ch, k, ro, ri, so, si);
        browse_into(s, child_of(s.tree, node, nd, k), so, si,
                    {wins.subspan(k * stride, no), wins.subspan(k * stride + no, ni),
                     compats.subspan(k * stride, no), compats.subspan(k * stride + no, ni)},
                    ws);
    }
    // Wins and compatible reaches go through the same combination, so whatever weighting it
    // applies is shared by numerator and denominator.
    combine_class_values(s, ch, wins, out.win_o, out.win_i);
    combine_class_values(s, ch, compats, out.compat_o, out.compat_i);
}

}  // namespace

ValuePair compute_browse_values(const Solver& s, std::size_t node, std::span<const float> ro,
                                std::span<const float> ri) {
    // Bad arguments panic before any work starts, as the walk indexes the reaches by hand number
    // without checking their sizes again.
    if (node >= s.tree.nodes.size()) norvik::panic("node {} out of range ({} nodes)", node, s.tree.nodes.size());
    if (ro.size() != s.oop.size() || ri.size() != s.ip.size())
        norvik::panic("reach vectors of {} and {} entries for {} and {} hands", ro.size(), ri.size(), s.oop.size(),
                      s.ip.size());
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    std::vector<float> wo(no), wi(ni), co(no), ci(ni);
    auto ws = workspace_pool().acquire();
    browse_into(s, node, ro, ri, {wo, wi, co, ci}, *ws);
    // A compatible reach below this share of the opponent's reach at the node is rounding
    // residue: the hand meets no real range and gets 0.
    auto sum_of = [](std::span<const float> r) {
        double t = 0.0;
        for (float x : r) t += x;
        return t;
    };
    // The floors cross over: OOP hands face IP's reach, so `floor_o` is taken from `ri`, and
    // `floor_i` from `ro`.
    const double floor_o = sum_of(ri) * kResidue, floor_i = sum_of(ro) * kResidue;
    ValuePair eq{std::vector<float>(no, 0.0f), std::vector<float>(ni, 0.0f)};
    // Numerator and denominator are rounded separately, so the ratio can land slightly outside
    // 0..1 and is clamped. Hands under the floor keep the initial 0.
    for (std::size_t h = 0; h < no; ++h)
        if (co[h] > 0.0f && co[h] > floor_o) eq.oop[h] = std::clamp(wo[h] / co[h], 0.0f, 1.0f);
    for (std::size_t h = 0; h < ni; ++h)
        if (ci[h] > 0.0f && ci[h] > floor_i) eq.ip[h] = std::clamp(wi[h] / ci[h], 0.0f, 1.0f);
    return eq;
}

namespace {

bool in_cell(const std::array<Card, 2>& c, int row, int col) {
    const auto [r, k] = class_cell(c[0], c[1]);
    return r == row && k == col;
}

}  // namespace

ActionEdge format_action_label(const NodeAction& action, std::span<const NodeAction> node_actions, Player player,
                               std::int32_t pot) {
    const std::int32_t x = action.amount();
    auto edge = [&](ActionKind::Tag tag, std::uint32_t pct, std::string label, std::string display,
                    std::int32_t amount) { return ActionEdge{{tag, pct}, std::move(label), std::move(display), amount, player}; };
    switch (action.tag) {
        case NodeAction::Fold: return edge(ActionKind::Fold, 0, "F", "Fold", 0);
        case NodeAction::Check: return edge(ActionKind::Check, 0, "X", "Check", 0);
        // Only bets and raises carry a percentage; a call shows its chip amount in the display
        // text and leaves the percentage at 0.
        case NodeAction::Call: return edge(ActionKind::Call, 0, "C", fmt::format("Call {}", x), x);
        case NodeAction::Bet: {
            const std::uint32_t pct = label_pct(x, pot);
            return edge(ActionKind::Bet, pct, fmt::format("B{}", pct), fmt::format("Bet {}", x), x);
        }
        case NodeAction::Raise: {
            const std::uint32_t pct = label_pct(x, pot);
            return edge(ActionKind::Raise, pct, fmt::format("R{}", pct), fmt::format("Raise to {}", x), x);
        }
        case NodeAction::AllIn: {
            const std::uint32_t pct = label_pct(x, pot);
            // The all-in tag alone does not tell a bet from a raise. A Call among the node's
            // actions means there is a bet to answer, so the siblings decide.
            const bool facing_bet = std::any_of(node_actions.begin(), node_actions.end(),
                                                [](const NodeAction& a) { return a.tag == NodeAction::Call; });
            if (facing_bet)
                return edge(ActionKind::Raise, pct, fmt::format("A{}", x), fmt::format("Raise to {} (all-in)", x), x);
            // The label holds chips while the percentage is still filled in: 900 into a pot of 300
            // gives label A900 and percentage 300.
            return edge(ActionKind::Bet, pct, fmt::format("A{}", x), fmt::format("Bet {} (all-in)", x), x);
        }
        case NodeAction::Card: break;
    }
    // Card actions leave the switch and get this placeholder. Its Check kind is only a filler, so
    // the "?" label is what tells it from a real check.
    return edge(ActionKind::Check, 0, "?", "?", 0);
}

NodeView build_node_view(const Walker& w, std::int32_t pot) {
    const Solver& s = w.game();
    const std::vector<NodeAction> actions = list_node_actions(s, w.node);
    const Node& nd = s.tree.nodes.at(w.node);
    NodeView v;
    const Player p = is_decision(nd) ? decision_player(nd) : Player::Oop;
    // The index stored beside each label is the action's position in the list, which lets a caller
    // step to the matching child.
    for (std::size_t i = 0; i < actions.size(); ++i)
        v.actions.emplace_back(format_action_label(actions[i], actions, p, pot), i);
    // Everything after this needs an acting player, so other nodes return with their per-hand
    // lists empty.
    if (!is_decision(nd)) return v;
    v.player = p;
    const bool p_oop = p == Player::Oop;
    const std::size_t n = s.hand_count(p), a_count = actions.size();
    const auto& own = p_oop ? s.oop_cards : s.ip_cards;

    v.combos.resize(n);
    // Only the displayed cards are translated. The hand index stays the solver's, so combos,
    // reach, strategy and EVs all line up by `h`.
    for (std::size_t h = 0; h < n; ++h) v.combos[h] = {w.real_card(own[h][0]), w.real_card(own[h][1])};
    v.reach = w.reach(p);

    const std::vector<float> sigma = average_strategy(s, w.node);
    v.strategy.resize(a_count * n);
    // Transposes from hand-major to action-major. With 3 hands and 2 actions, hand 1's action 0
    // moves from sigma[2] to strategy[1].
    for (std::size_t h = 0; h < n; ++h)
        for (std::size_t a = 0; a < a_count; ++a) v.strategy[a * n + h] = sigma[h * a_count + a];

    // 1 / the opponent's compatible reach at the node (0 where there is none): the EV pass
    // carried the same reach, so a cached value over it is the hand's EV per deal.
    double total = 0.0;
    const std::vector<double> compat =
        compatible_reach(own, p_oop ? s.oop_same : s.ip_same, p_oop ? s.ip_cards : s.oop_cards,
                         w.reach(other(p)), total);
    std::vector<float> t(n, 0.0f);
    // Hands with no real opponent range keep factor 0, so their EVs come out as 0 instead of a
    // division by almost nothing.
    for (std::size_t h = 0; h < n; ++h)
        if (compat[h] > 0.0 && compat[h] > total * kResidue) t[h] = float(1.0 / compat[h]);

    const std::optional<RiverBuckets> buckets = lookup_river_buckets(s, w.node, p);
    std::vector<float> ev = node_ev_row(s, w.node);
    // A row with one value per bucket is spread over the hands first. Hands in one bucket then
    // share the cached value but are still scaled by their own factor, so their EVs can differ.
    if (buckets && ev.size() == buckets->count) {
        std::vector<float> per_hand(n);
        for (std::size_t h = 0; h < n; ++h) per_hand[h] = ev[buckets->map[h]];
        ev = std::move(per_hand);
    }
    // An empty row leaves `combo_evs` empty, which readers can tell from an EV of 0. A row too
    // short for the hands panics instead of being read past its end.
    if (!ev.empty()) {
        if (ev.size() < n) norvik::panic("EV row of node {} has {} entries for {} hands", w.node, ev.size(), n);
        v.combo_evs.resize(n);
        for (std::size_t h = 0; h < n; ++h) v.combo_evs[h] = t[h] * ev[h];
    }

    std::vector<float> e = node_action_values(s, w.node);
    // The row count is derived from the length, so the length must divide evenly by the bucket
    // count. With 2 actions, 4 buckets and 6 hands, 8 values grow to 12, and action 1 of a hand in
    // bucket 3 reads e[7].
    if (buckets && buckets->count != 0 && !e.empty() && e.size() % buckets->count == 0) {
        const std::size_t nb = buckets->count, a_rows = e.size() / nb;
        std::vector<float> per_hand(a_rows * n);
        for (std::size_t a = 0; a < a_rows; ++a)
            for (std::size_t h = 0; h < n; ++h) per_hand[a * n + h] = e[a * nb + buckets->map[h]];
        e = std::move(per_hand);
    }
    if (!e.empty()) {
        if (e.size() < a_count * n)
            norvik::panic("action EV row of node {} has {} entries for {} actions of {} hands", w.node, e.size(),
                          a_count, n);
        // The order flips here: the cached row is action-major, while the view keeps one list per
        // hand.
        v.combo_action_evs.resize(n);
        for (std::size_t h = 0; h < n; ++h) {
            v.combo_action_evs[h].resize(a_count);
            for (std::size_t a = 0; a < a_count; ++a) v.combo_action_evs[h][a] = t[h] * e[a * n + h];
        }
    }

    // The walk yields both players' equities at once; the acting player's half is kept.
    ValuePair eq = compute_browse_values(s, w.node, w.oop_reach, w.ip_reach);
    v.combo_equity = p_oop ? std::move(eq.oop) : std::move(eq.ip);
    return v;
}

// Row and column count down from the highest rank, and the argument order does not matter. Ranks
// 12 and 11 give (0, 1) when suited and (1, 0) when offsuit; a pair of 12s gives (0, 0).
std::pair<int, int> class_cell(Card c1, Card c2) {
    const int r1 = poker_eval::card_rank(c1), r2 = poker_eval::card_rank(c2);
    const int hi = std::max(r1, r2), lo = std::min(r1, r2);
    if (r1 == r2) return {12 - r1, 12 - r1};
    if (poker_eval::card_suit(c1) == poker_eval::card_suit(c2)) return {12 - hi, 12 - lo};
    return {12 - lo, 12 - hi};
}

std::optional<std::vector<float>> aggregate_class_grid(const NodeView& v, int row, int col) {
    const std::size_t n = v.combos.size(), a_count = v.actions.size();
    std::vector<float> acc(a_count, 0.0f);
    float total = 0.0f;
    for (std::size_t h = 0; h < n; ++h) {
        const float r = v.reach[h];
        if (r <= 0.0f || !in_cell(v.combos[h], row, col)) continue;
        total += r;
        // Hands count in proportion to their reach: reaches 1 and 3 with frequencies 0.8 and 0.4
        // average to (0.8 + 1.2) / 4 = 0.5.
        for (std::size_t a = 0; a < a_count; ++a) acc[a] += r * v.strategy[a * n + h];
    }
    if (total <= 0.0f) return std::nullopt;
    for (float& x : acc) x /= total;
    return acc;
}

std::vector<float> compute_action_mix(const NodeView& v) {
    const std::size_t n = v.combos.size(), a_count = v.actions.size();
    std::vector<float> acc(a_count, 0.0f);
    float total = 0.0f;
    for (std::size_t h = 0; h < n; ++h) {
        const float r = v.reach[h];
        if (r <= 0.0f) continue;
        total += r;
        for (std::size_t a = 0; a < a_count; ++a) acc[a] += r * v.strategy[a * n + h];
    }
    // Returns one zero per action, so callers can index the result by action even when no hand
    // arrives here.
    if (!(total > 0.0f)) return std::vector<float>(a_count, 0.0f);
    for (float& x : acc) x /= total;
    return acc;
}

std::vector<ClassCombo> collect_class_combos(const NodeView& v, int row, int col) {
    const std::size_t n = v.combos.size(), a_count = v.actions.size();
    std::vector<ClassCombo> out;
    for (std::size_t h = 0; h < n; ++h) {
        if (v.reach[h] <= 0.0f || !in_cell(v.combos[h], row, col)) continue;
        ClassCombo c;
        c.strategy.resize(a_count);
        for (std::size_t a = 0; a < a_count; ++a) c.strategy[a] = v.strategy[a * n + h];
        // Missing EVs become zeros of full length, which keeps the list indexable by action. A
        // reader of the combo alone cannot tell them from real zero EVs.
        c.action_evs = h < v.combo_action_evs.size() ? v.combo_action_evs[h] : std::vector<float>(a_count, 0.0f);
        c.reach = v.reach[h];
        c.equity = h < v.combo_equity.size() ? v.combo_equity[h] : 0.0f;
        c.c1 = v.combos[h][0];
        c.c2 = v.combos[h][1];
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<float> sum_class_action_frequency(const NodeView& v, int row, int col, std::size_t action) {
    float total = 0.0f, weighted = 0.0f;
    for (const ClassCombo& c : collect_class_combos(v, row, col)) {
        total += c.reach;
        // Reach is added even when `action` is out of range, so a reached cell then reports 0 and
        // the empty result stays reserved for a cell without reach.
        if (action < c.strategy.size()) weighted += c.reach * c.strategy[action];
    }
    if (total > 0.0f) return weighted / total;
    return std::nullopt;
}

}  // namespace gto
