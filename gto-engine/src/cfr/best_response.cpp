#include "gto-engine/src/cfr/best_response.h"

#include "common/result.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/cfr/lanes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace gto {

using namespace tree_view;

void average_strategy_rows(const Solver& s, std::size_t node, std::span<float> out, Workspace& ws,
                           std::span<const float> reach, std::span<float> child_reach) {
    const Node& nd = s.tree.nodes.at(node);
    if (!is_decision(nd)) norvik::panic("not a decision node");
    const Player p = decision_player(nd);
    const std::size_t n = decision_action_count(nd);
    const std::size_t hp = s.hand_count(p);
    if (out.size() != n * hp) norvik::panic("average strategy of node {}: output of {} entries, expected {}", node, out.size(), n * hp);
    const std::optional<RiverBuckets> buckets = lookup_river_buckets(s, node, p);
    const std::size_t width = buckets ? buckets->count : hp;
    const std::size_t len = n * width;
    const bool reaches = !child_reach.empty();
    const auto products = [&] {
        if (!reaches) return;
        for (std::size_t a = 0; a < n; ++a)
            product_into(child_reach.subspan(a * hp, hp), reach, std::span<const float>(out).subspan(a * hp, hp));
    };
    if (n == 1 && s.strategy_sum.row_len(node) == 0) {
        std::fill(out.begin(), out.end(), 1.0f);  // a row-less single-action node
        products();
        return;
    }
    if (s.strategy_sum.row_len(node) != len)
        norvik::panic("strategy row of node {} has {} entries, expected {}", node, s.strategy_sum.row_len(node), len);

    WorkspaceScope scope(ws);
    std::span<const float> row;
    if (const ConcurrentRegrets* f = s.strategy_sum.f32()) {
        row = {f->row(node), len};
    } else {
        std::span<float> buf = ws.floats(len);
        s.strategy_sum.decode_row(node, buf);
        row = buf;
    }
    if (!buckets) {
        if (reaches)
            normalize_strategy_sums_with_reaches(row, width, n, reach, out, child_reach);
        else
            normalize_strategy_sums(row, width, n, out);
        return;
    }
    std::span<float> per_bucket = ws.floats(len);
    normalize_strategy_sums(row, width, n, per_bucket);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t h = 0; h < hp; ++h) out[a * hp + h] = per_bucket[a * width + buckets->map[h]];
    products();
}

namespace {

void check_args(const Solver& s, std::size_t node, std::size_t o, std::size_t i) {
    if (node >= s.tree.nodes.size()) norvik::panic("node {} out of range ({} nodes)", node, s.tree.nodes.size());
    if (o != s.oop.size() || i != s.ip.size())
        norvik::panic("reach vectors of {} and {} entries for {} and {} hands", o, i, s.oop.size(), s.ip.size());
}

// ---- values under the average profile ----

void eval_into(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
               std::span<float> oo, std::span<float> io, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    if (is_showdown(nd)) {
        const std::uint32_t sd = s.sd_index[node];
        compute_showdown_values(s.showdowns[sd], showdown_sweeps(s, sd), s.terminal_hands(), s.tree.pot_of(nd),
                                nd.contributions, s.tree.rake_rate, s.tree.rake_cap, ro, ri, oo, io, ws.showdown);
        return;
    }
    if (is_fold(nd)) {
        compute_fold_values(s.terminal_hands(), uint8_t(fold_winner(nd)), s.tree.pot_of(nd), nd.contributions,
                            s.tree.rake_rate, s.tree.rake_cap, ro, ri, oo, io);
        return;
    }
    WorkspaceScope scope(ws);
    if (is_chance(nd)) {
        const ChanceClasses& ch = checked_chance(s, node);
        std::span<float> results = ws.floats(ch.cards.size() * (no + ni));
        walk_chance_classes(s, node, ch, ro, ri, results, no + ni,
                            [&](std::size_t, std::size_t child, std::span<const float> so, std::span<const float> si,
                                std::span<float> out, Workspace& cws) {
                                eval_into(s, child, so, si, out.first(no), out.subspan(no, ni), cws);
                            });
        combine_class_values(s, ch, results, oo, io);
        return;
    }
    const Player p = decision_player(nd);
    const std::size_t n = decision_action_count(nd);
    const bool p_oop = p == Player::Oop;
    const std::size_t hp = p_oop ? no : ni, hq = p_oop ? ni : no;
    std::span<const float> reach_p = p_oop ? ro : ri, reach_q = p_oop ? ri : ro;
    std::span<float> out_p = p_oop ? oo : io, out_q = p_oop ? io : oo;
    std::fill(out_p.begin(), out_p.end(), 0.0f);
    std::fill(out_q.begin(), out_q.end(), 0.0f);
    if (n == 0) return;
    std::span<float> sigma = ws.floats(n * hp);
    average_strategy_rows(s, node, sigma, ws);
    std::span<float> reach_child = ws.floats(hp), cp = ws.floats(hp), cq = ws.floats(hq);
    for (std::size_t a = 0; a < n; ++a) {
        std::span<const float> sig_a = sigma.subspan(a * hp, hp);
        product_into(reach_child, reach_p, sig_a);
        const std::size_t child = child_of(s.tree, node, nd, a);
        if (p_oop)
            eval_into(s, child, reach_child, reach_q, cp, cq, ws);
        else
            eval_into(s, child, reach_q, reach_child, cq, cp, ws);
        accumulate_weighted(out_p, sig_a, cp);
        accumulate(out_q, cq);
    }
}

// ---- best response ----

void br_terminal(const Solver& s, std::size_t node, Player r, std::span<const float> ro, std::span<const float> ri,
                 std::span<float> out, Workspace& ws) {
    player_terminal_values(s, node, r, r == Player::Oop ? ri : ro, out, ws);
}

void br_into(const Solver& s, std::size_t node, Player r, std::span<const float> ro, std::span<const float> ri,
             std::span<float> out, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    if (is_showdown(nd) || is_fold(nd)) {
        br_terminal(s, node, r, ro, ri, out, ws);
        return;
    }
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    const bool r_oop = r == Player::Oop;
    const std::size_t hr = r_oop ? no : ni;
    WorkspaceScope scope(ws);
    if (is_chance(nd)) {
        const ChanceClasses& ch = checked_chance(s, node);
        std::span<float> results = ws.floats(ch.cards.size() * hr);
        walk_chance_classes(s, node, ch, ro, ri, results, hr,
                            [&](std::size_t, std::size_t child, std::span<const float> so, std::span<const float> si,
                                std::span<float> out, Workspace& cws) { br_into(s, child, r, so, si, out, cws); });
        combine_player_values(s, r, ch, results, hr, 0, out);
        return;
    }
    const Player p = decision_player(nd);
    const std::size_t n = decision_action_count(nd);
    std::span<float> child = ws.floats(hr);
    if (p == r) {
        std::fill(out.begin(), out.end(), -std::numeric_limits<float>::infinity());
        for (std::size_t a = 0; a < n; ++a) {
            const std::size_t c = child_of(s.tree, node, nd, a);
            br_into(s, c, r, ro, ri, child, ws);
            for (std::size_t h = 0; h < hr; ++h)
                if (child[h] > out[h]) out[h] = child[h];
        }
        for (float& v : out)
            if (!std::isfinite(v)) v = 0.0f;
        return;
    }
    const std::size_t hq = r_oop ? ni : no;
    std::span<const float> reach_q = r_oop ? ri : ro;
    std::fill(out.begin(), out.end(), 0.0f);
    if (n == 0) return;
    std::span<float> sigma = ws.floats(n * hq);
    average_strategy_rows(s, node, sigma, ws);
    std::span<float> reach_child = ws.floats(hq);
    for (std::size_t a = 0; a < n; ++a) {
        product_into(reach_child, reach_q, sigma.subspan(a * hq, hq));
        const std::size_t c = child_of(s.tree, node, nd, a);
        if (r_oop)
            br_into(s, c, r, ro, reach_child, child, ws);
        else
            br_into(s, c, r, reach_child, ri, child, ws);
        accumulate(out, child);
    }
}

// ---- both best responses and the average-profile values in one walk ----

// A responder's values depend only on the other player's reach, and that reach is the
// other player's average reach in all four quantities, so every terminal is valued once
// for both players and feeds the best response and the profile value alike. At a node of
// player p, p's best response takes the maximum over actions where p's value takes the
// σ-weighted sum; the other player's two rows are plain sums in both.
struct CheckRows {
    std::span<float> br_o, br_i, v_o, v_i;
    // Without rake the two profile values add up to the pot, so the walk forms OOP's alone
    // (IP's rows stay 0).
    bool ip_values = true;
};

// A decision node's four rows as the check forms them: p's best response is the maximum over
// actions and its profile value the σ-weighted sum; the other player's rows are plain sums.
struct CheckDecision {
    Player p = Player::Oop;
    std::size_t n = 0, hp = 0, hq = 0;
    std::span<float> br_p, br_q, v_p, v_q;
    std::span<float> cbr_p, cbr_q, cv_p, cv_q;  // one child's rows
    CheckRows child;
    bool need_v_p = false, need_v_q = false;
};

// The rows' starting values and the children's rows (from `ws`); n = 0 leaves every row 0.
CheckDecision start_check_decision(const Solver& s, const Node& nd, const CheckRows& out, Workspace& ws) {
    CheckDecision d;
    d.p = decision_player(nd);
    d.n = decision_action_count(nd);
    const bool p_oop = d.p == Player::Oop;
    d.hp = s.hand_count(d.p);
    d.hq = s.hand_count(other(d.p));
    d.br_p = p_oop ? out.br_o : out.br_i, d.br_q = p_oop ? out.br_i : out.br_o;
    d.v_p = p_oop ? out.v_o : out.v_i, d.v_q = p_oop ? out.v_i : out.v_o;
    std::fill(d.br_q.begin(), d.br_q.end(), 0.0f);
    std::fill(d.v_p.begin(), d.v_p.end(), 0.0f);
    std::fill(d.v_q.begin(), d.v_q.end(), 0.0f);
    std::fill(d.br_p.begin(), d.br_p.end(), d.n == 0 ? 0.0f : -std::numeric_limits<float>::infinity());
    if (d.n == 0) return d;
    d.cbr_p = ws.floats(d.hp), d.cbr_q = ws.floats(d.hq), d.cv_p = ws.floats(d.hp), d.cv_q = ws.floats(d.hq);
    d.child = p_oop ? CheckRows{d.cbr_p, d.cbr_q, d.cv_p, d.cv_q, out.ip_values}
                    : CheckRows{d.cbr_q, d.cbr_p, d.cv_q, d.cv_p, out.ip_values};
    d.need_v_p = p_oop || out.ip_values, d.need_v_q = !p_oop || out.ip_values;
    return d;
}

// Adds one action's child rows (best responses br_p, br_q and profile values v_p, v_q), the
// action's σ row being `sig_a`.
void add_check_rows(const CheckDecision& d, std::span<const float> sig_a, const float* br_p, const float* br_q,
                    const float* v_p, const float* v_q) {
    lanes::max_into(d.br_p.data(), br_p, d.hp);
    lanes::add_into(d.br_q.data(), br_q, d.hq);
    if (d.need_v_p) accumulate_weighted(d.v_p, sig_a, std::span<const float>(v_p, d.hp));
    if (d.need_v_q) lanes::add_into(d.v_q.data(), v_q, d.hq);
}
// Adds the child rows the walk wrote into d.child.
void add_check_child(const CheckDecision& d, std::span<const float> sig_a) {
    add_check_rows(d, sig_a, d.cbr_p.data(), d.cbr_q.data(), d.cv_p.data(), d.cv_q.data());
}

bool check_batches_river(const Solver& s, std::size_t node);
void check_river_batched(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
                         const CheckRows& out, Workspace& ws);

// The first node of `p` with a strategy-sum row among first .. end − 1 (end when none): the
// store keeps each player's rows together, so a subtree's rows of one player start there.
std::size_t first_row_of(const Solver& s, Player p, std::size_t first, std::size_t end) {
    for (std::size_t x = first; x < end; ++x)
        if (tree_view::is_decision(s.tree.nodes[x]) && decision_player(s.tree.nodes[x]) == p &&
            s.strategy_sum.row_len(x) != 0)
            return x;
    return end;
}

// What a batched river subtree of the check reads first, asked for before the class's
// reaches are formed: its strategy-sum rows and both directions of its board's sweep plan.
void prefetch_check_step(const Solver& s, std::size_t child, std::size_t end) {
    for (const Player p : {Player::Oop, Player::Ip})
        if (const std::size_t x = first_row_of(s, p, child, end); x < end)
            prefetch_rows_for_read(s.strategy_sum, x, end, kSubtreePrefetchBytes / 2);
    for (std::size_t x = child; x < end; ++x)
        if (tree_view::is_showdown(s.tree.nodes[x])) return prefetch_showdown_board(s, s.sd_index[x], std::nullopt);
}

void check_into(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
                const CheckRows& out, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    // With no decision left below, the best responses are the profile's values.
    const auto profile_is_response = [&] {
        std::copy(out.br_o.begin(), out.br_o.end(), out.v_o.begin());
        if (out.ip_values)
            std::copy(out.br_i.begin(), out.br_i.end(), out.v_i.begin());
        else
            std::fill(out.v_i.begin(), out.v_i.end(), 0.0f);
    };
    if (is_showdown(nd) || is_fold(nd)) {
        br_terminal(s, node, Player::Oop, ro, ri, out.br_o, ws);
        br_terminal(s, node, Player::Ip, ro, ri, out.br_i, ws);
        profile_is_response();
        return;
    }
    WorkspaceScope scope(ws);
    if (const RunoutRoot* root = is_chance(nd) ? s.runouts.find(node) : nullptr) {
        runout_values(s, *root, ro, ri, out.br_o, out.br_i, true, true);
        profile_is_response();
        return;
    }
    if (is_chance(nd)) {
        const ChanceClasses& ch = checked_chance(s, node);
        const std::size_t kc = ch.cards.size(), stride = no + ni;
        // Without IP's profile values a class keeps OOP's alone: each level of chance holds
        // less of the walk's scratch on every thread.
        const std::size_t vstride = out.ip_values ? stride : no;
        std::span<float> brs = ws.floats(kc * stride), vals = ws.floats(kc * vstride);
        walk_chance_classes(s, node, ch, ro, ri, brs, stride,
                            [&](std::size_t k, std::size_t child, std::span<const float> so,
                                std::span<const float> si, std::span<float> br, Workspace& cws) {
                                const std::span<float> v = vals.subspan(k * vstride, vstride);
                                // The class's IP rows stay 0 when not formed; each task its own.
                                const std::span<float> vi = out.ip_values ? v.subspan(no, ni) : cws.floats(ni);
                                const CheckRows rows{br.first(no), br.subspan(no, ni), v.first(no), vi, out.ip_values};
                                if (check_batches_river(s, child))
                                    check_river_batched(s, child, so, si, rows, cws);
                                else
                                    check_into(s, child, so, si, rows, cws);
                            },
                            [&](std::size_t child, std::size_t end) {
                                if (check_batches_river(s, child)) prefetch_check_step(s, child, end);
                            });
        combine_class_values(s, ch, brs, out.br_o, out.br_i);
        if (out.ip_values) {
            combine_class_values(s, ch, vals, out.v_o, out.v_i, true, true);
        } else {
            std::fill(out.v_o.begin(), out.v_o.end(), 0.0f);
            std::fill(out.v_i.begin(), out.v_i.end(), 0.0f);
            combine_player_values(s, Player::Oop, ch, vals, vstride, 0, out.v_o);
        }
        return;
    }
    const CheckDecision d = start_check_decision(s, nd, out, ws);
    if (d.n == 0) return;
    const Player p = d.p;
    const std::size_t n = d.n, hp = d.hp, hq = d.hq;
    const bool p_oop = p == Player::Oop;
    std::span<const float> reach_p = p_oop ? ro : ri, reach_q = p_oop ? ri : ro;
    std::span<float> sigma = ws.floats(n * hp);
    average_strategy_rows(s, node, sigma, ws);
    std::span<float> reach_child = ws.floats(hp);
    const std::span<float> cbr_p = d.cbr_p, cbr_q = d.cbr_q, cv_p = d.cv_p, cv_q = d.cv_q;
    const CheckRows& child = d.child;
    // A fold beside a showdown and that showdown: one sweep per player gives both terminals
    // (ShowdownFold); the showdown's rows wait in sd_p / sd_q for its turn.
    const std::optional<FoldBesideShowdown> fb = fold_beside_showdown(s, node);
    const bool fused = fb && fb->fold < fb->showdown;
    std::span<float> sd_p = fused ? ws.floats(hp) : std::span<float>();
    std::span<float> sd_q = fused ? ws.floats(hq) : std::span<float>();
    for (std::size_t a = 0; a < n; ++a) {
        std::span<const float> sig_a = sigma.subspan(a * hp, hp);
        product_into(reach_child, reach_p, sig_a);
        const std::size_t c = child_of(s.tree, node, nd, a);
        if (fused && a == fb->fold) {
            std::span<float> at_call = ws.floats(hp);
            product_into(at_call, reach_p, sigma.subspan(fb->showdown * hp, hp));
            const std::size_t sd = child_of(s.tree, node, nd, fb->showdown);
            const std::span<const HandCards> p_cards = p_oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards;
            const ShowdownFold fold_p{fold_payoff(s, c, p), p_cards, cbr_p};
            showdown_values_for(s, sd, p, reach_q, sd_p, ws, &fold_p);
            const ShowdownFold fold_q{fold_payoff(s, c, other(p)),
                                      p_oop ? std::span<const HandCards>(s.ip_cards) : s.oop_cards, cbr_q,
                                      reach_child,
                                      s.sum_order(p)};
            showdown_values_for(s, sd, other(p), at_call, sd_q, ws, &fold_q);
            std::copy(cbr_p.begin(), cbr_p.end(), cv_p.begin());
            std::copy(cbr_q.begin(), cbr_q.end(), cv_q.begin());
        } else if (fused && a == fb->showdown) {
            std::copy(sd_p.begin(), sd_p.end(), cbr_p.begin());
            std::copy(sd_q.begin(), sd_q.end(), cbr_q.begin());
            std::copy(sd_p.begin(), sd_p.end(), cv_p.begin());
            std::copy(sd_q.begin(), sd_q.end(), cv_q.begin());
        } else if (p_oop) {
            check_into(s, c, reach_child, reach_q, child, ws);
        } else {
            check_into(s, c, reach_q, reach_child, child, ws);
        }
        add_check_child(d, sig_a);
    }
    lanes::zero_non_finite(d.br_p.data(), d.br_p.size());
}

// ---- the check's river subtrees in three passes ----
//
// A chance-free class child (a river subtree) is walked once forward for the average
// strategies and reaches, its showdowns are then valued a board at a time through the
// runout's sweep plan, up to eight showdowns per pass and player (a check values every
// showdown for both players), and a backward pass forms the four rows exactly as
// check_into does, in its order. Each lane does the planned kernel's operations, so the
// rows equal the recursion's bit for bit.

std::atomic<bool> g_check_batching{true};

// A terminal of the subtree and the two rows the leaf pass gives it.
struct CheckLeaf {
    std::size_t node = 0;
    std::span<const float> ro, ri;
    const float* vo = nullptr;
    const float* vi = nullptr;
    // A fold's board: that of the showdown beside it (kNoBoard: none).
    std::uint32_t board = kNoBoard;
};
// A fold beside a showdown where the folding player acted first: that player's values come
// from the showdown's sums (ShowdownFold), as in check_into.
struct CheckFused {
    std::uint32_t fold_leaf = 0, showdown_leaf = 0;
    Player p = Player::Oop;
};
struct CheckSubtree {
    std::vector<std::span<const float>> sigmas;  // decision nodes in pre-order
    std::vector<CheckLeaf> leaves;               // visiting order
    std::vector<std::uint32_t> showdowns;        // leaf indexes, then grouped by board
    std::vector<CheckFused> fused;
    std::vector<std::uint32_t> fused_at;         // per leaf and player (2 × leaf): the fused fold beside it, or ~0
    std::size_t state = 0, leaf = 0;
    // The forward pass's strategy-sum rows, asked for a window ahead of the node it reads: one
    // window per player, whose rows the store keeps apart.
    RowPrefetchWindow sum_window[2];
    bool busy = false;
};

CheckSubtree& check_subtree() {
    thread_local CheckSubtree t;
    return t;
}

bool check_batches_river(const Solver& s, std::size_t node) {
    return g_check_batching.load(std::memory_order_relaxed) && node < s.chance_free.size() && s.chance_free[node] &&
           s.sd_sweeps.size() == s.showdowns.size();
}

void check_forward(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
                   bool ip_values, CheckSubtree& sub, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    if (is_showdown(nd) || is_fold(nd)) {
        if (is_showdown(nd)) sub.showdowns.push_back(std::uint32_t(sub.leaves.size()));
        sub.leaves.push_back({node, ro, ri});
        return;
    }
    if (is_chance(nd)) norvik::panic("check: node {} below a chance-free node is a chance node", node);
    const Player p = decision_player(nd);
    const std::size_t n = decision_action_count(nd);
    const bool p_oop = p == Player::Oop;
    const std::size_t hp = s.hand_count(p);
    std::span<const float> reach_p = p_oop ? ro : ri, reach_q = p_oop ? ri : ro;
    const std::size_t idx = sub.sigmas.size();
    sub.sigmas.emplace_back();
    if (n == 0) return;
    // The backward pass weighs by σ only where it forms the acting player's profile values;
    // elsewhere σ lives just long enough to form the children's reaches.
    const bool keep = p_oop || ip_values;
    std::span<float> sigma = keep ? ws.floats(n * hp) : std::span<float>();
    std::span<float> reaches = ws.floats(n * hp);
    {
        WorkspaceScope passing(ws);
        if (!keep) sigma = ws.floats(n * hp);
        sub.sum_window[index_of(p)].advance(s.strategy_sum, node);
        average_strategy_rows(s, node, sigma, ws, reach_p, reaches);
    }
    if (keep) sub.sigmas[idx] = sigma;
    const std::optional<FoldBesideShowdown> fb = fold_beside_showdown(s, node);
    const bool fused = fb && fb->fold < fb->showdown;
    std::uint32_t fold_leaf = 0;
    for (std::size_t a = 0; a < n; ++a) {
        const std::span<const float> rc = reaches.subspan(a * hp, hp);
        const std::size_t c = child_of(s.tree, node, nd, a);
        const std::uint32_t at = std::uint32_t(sub.leaves.size());
        if (p_oop)
            check_forward(s, c, rc, reach_q, ip_values, sub, ws);
        else
            check_forward(s, c, reach_q, rc, ip_values, sub, ws);
        if (fb && a == fb->fold) sub.leaves[at].board = fb->board;
        if (fused && a == fb->fold) fold_leaf = at;
        if (fused && a == fb->showdown) sub.fused.push_back({fold_leaf, at, p});
    }
}

void check_leaves(const Solver& s, CheckSubtree& sub, Workspace& ws) {
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    stable_sort_showdowns(sub.showdowns.begin(), sub.showdowns.end(), [&](std::uint32_t a, std::uint32_t b) {
        return s.sd_index[sub.leaves[a].node] < s.sd_index[sub.leaves[b].node];
    });
    constexpr std::uint32_t kNone = ~std::uint32_t(0);
    static const float kTakenByLane = 0.0f;  // marks a fold row a chunk's own pass is to form
    sub.fused_at.assign(2 * sub.leaves.size(), kNone);
    for (const CheckFused& f : sub.fused) sub.fused_at[2 * f.showdown_leaf + index_of(f.p)] = f.fold_leaf;
    std::array<const float*, kPlanLanes> rows{};
    std::array<ShowdownCoefficients, kPlanLanes> k{};
    std::array<std::uint32_t, kPlanLanes> lane_fold{};
    for (std::size_t g = 0; g < sub.showdowns.size();) {
        const std::uint32_t board = s.sd_index[sub.leaves[sub.showdowns[g]].node];
        if (board >= s.showdowns.size())
            norvik::panic("showdown board index {} beyond {} tables", board, s.showdowns.size());
        std::size_t lanes = 0;
        while (lanes < kPlanLanes && g + lanes < sub.showdowns.size() &&
               s.sd_index[sub.leaves[sub.showdowns[g + lanes]].node] == board)
            ++lanes;
        const ShowdownSweeps* plans = showdown_sweeps(s, board);
        if (!plans) norvik::panic("check: showdown board {} has no sweep plan", board);
        for (const Player p : {Player::Oop, Player::Ip}) {
            const bool p_oop = p == Player::Oop;
            const std::size_t hp = p_oop ? no : ni;
            // The own pass also values folds at the lanes' reaches: the fused fold beside a
            // showdown (ShowdownFold's values, bit for bit), and in the lanes the kernel's
            // rows leave free, other folds of this board whose player-p row is still to be
            // formed (their showdown values are not read). Those folds' card sums are f64 in
            // list order there and in hand order in player_terminal_values, so as floats they
            // agree unless a sum lies within a few f64 units of a float's rounding point.
            LaneFoldRows lf;
            const auto take = [&](std::size_t j, std::uint32_t li) {
                lf.lanes |= 1u << j;
                lf.payoff[j] = fold_payoff(s, sub.leaves[li].node, p);
                lane_fold[j] = li;
                (p_oop ? sub.leaves[li].vo : sub.leaves[li].vi) = &kTakenByLane;  // until the pass below
            };
            for (std::size_t j = 0; j < lanes; ++j) {
                const std::uint32_t li = sub.showdowns[g + j];
                const CheckLeaf& leaf = sub.leaves[li];
                const Node& nd = s.tree.nodes[leaf.node];
                rows[j] = (p_oop ? leaf.ri : leaf.ro).data();
                k[j] = showdown_coefficients(terminal_payout(s.tree.pot_of(nd), s.tree.rake_rate, s.tree.rake_cap),
                                             nd.contributions[index_of(p)]);
                if (const std::uint32_t f = sub.fused_at[2 * li + index_of(p)]; f != kNone) take(j, f);
            }
            std::size_t all_lanes = lanes;
            for (std::uint32_t li = 0; li < sub.leaves.size() && all_lanes < (lanes <= 4 ? 4u : kPlanLanes); ++li) {
                CheckLeaf& leaf = sub.leaves[li];
                if (leaf.board != board || (p_oop ? leaf.vo : leaf.vi) || !is_fold(s.tree.nodes[leaf.node])) continue;
                // A fused fold's folder values come from its own showdown's lane.
                const Player folder = other(fold_winner(s.tree.nodes[leaf.node]));
                if (folder == p && std::any_of(sub.fused.begin(), sub.fused.end(), [&](const CheckFused& f) {
                        return f.fold_leaf == li && f.p == p;
                    }))
                    continue;
                const std::span<const float> r = p_oop ? leaf.ri : leaf.ro;
                if (lanes::all_zero(r.data(), r.size())) continue;  // the plain kernel's constant row
                rows[all_lanes] = r.data();
                k[all_lanes] = ShowdownCoefficients{0.0, 0.0};
                take(all_lanes++, li);
            }
            std::span<float> values = ws.floats(hp * all_lanes);
            if (lf.lanes) {
                lf.own_cards = p_oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards;
                lf.out = ws.floats(hp * all_lanes);
            }
            showdown_lanes_for(s, *plans, board, p, std::span<const float* const>(rows.data(), all_lanes),
                               std::span(k).first(all_lanes), values, ws, nullptr, lf.lanes ? &lf : nullptr);
            for (std::size_t j = 0; j < lanes; ++j) {
                const std::uint32_t li = sub.showdowns[g + j];
                (p_oop ? sub.leaves[li].vo : sub.leaves[li].vi) = values.data() + j * hp;
            }
            for (std::size_t j = 0; j < all_lanes; ++j)
                if (lf.lanes >> j & 1)
                    (p_oop ? sub.leaves[lane_fold[j]].vo : sub.leaves[lane_fold[j]].vi) = lf.out.data() + j * hp;
        }
        g += lanes;
    }
    // Every other fold row the plain terminal kernel's (player_terminal_values, as br_terminal
    // takes it).
    for (CheckLeaf& leaf : sub.leaves) {
        if (!is_fold(s.tree.nodes[leaf.node])) continue;
        if (!leaf.vo) {
            std::span<float> row = ws.floats(no);
            player_terminal_values(s, leaf.node, Player::Oop, leaf.ri, row, ws);
            leaf.vo = row.data();
        }
        if (!leaf.vi) {
            std::span<float> row = ws.floats(ni);
            player_terminal_values(s, leaf.node, Player::Ip, leaf.ro, row, ws);
            leaf.vi = row.data();
        }
    }
}

// The next leaf of the pass, which must be node `node`.
const CheckLeaf& take_check_leaf(CheckSubtree& sub, std::size_t node) {
    if (sub.leaf >= sub.leaves.size() || sub.leaves[sub.leaf].node != node)
        norvik::panic("check: leaf of node {} out of step", node);
    return sub.leaves[sub.leaf++];
}

void check_backward(const Solver& s, std::size_t node, const CheckRows& out, CheckSubtree& sub, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    if (is_showdown(nd) || is_fold(nd)) {
        const CheckLeaf& leaf = take_check_leaf(sub, node);
        std::copy_n(leaf.vo, no, out.br_o.begin());
        std::copy_n(leaf.vi, ni, out.br_i.begin());
        std::copy(out.br_o.begin(), out.br_o.end(), out.v_o.begin());
        if (out.ip_values)
            std::copy(out.br_i.begin(), out.br_i.end(), out.v_i.begin());
        else
            std::fill(out.v_i.begin(), out.v_i.end(), 0.0f);
        return;
    }
    if (sub.state >= sub.sigmas.size()) norvik::panic("check: decision node {} out of step", node);
    const std::span<const float> sigma = sub.sigmas[sub.state++];
    WorkspaceScope scope(ws);
    const CheckDecision d = start_check_decision(s, nd, out, ws);
    if (d.n == 0) return;
    for (std::size_t a = 0; a < d.n; ++a) {
        // σ is kept only where p's profile value needs it (check_forward).
        const std::span<const float> sig_a = d.need_v_p ? sigma.subspan(a * d.hp, d.hp) : std::span<const float>();
        const std::size_t child = child_of(s.tree, node, nd, a);
        if (const Node& cn = s.tree.nodes[child]; is_showdown(cn) || is_fold(cn)) {
            // A leaf's best responses are its profile values: both are read where the leaf
            // pass left them.
            const CheckLeaf& leaf = take_check_leaf(sub, child);
            const float* lp = d.p == Player::Oop ? leaf.vo : leaf.vi;
            const float* lq = d.p == Player::Oop ? leaf.vi : leaf.vo;
            add_check_rows(d, sig_a, lp, lq, lp, lq);
            continue;
        }
        check_backward(s, child, d.child, sub, ws);
        add_check_child(d, sig_a);
    }
    lanes::zero_non_finite(d.br_p.data(), d.br_p.size());
}

void check_river_batched(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
                         const CheckRows& out, Workspace& ws) {
    CheckSubtree& sub = check_subtree();
    // A step never waits on other tasks, so a thread never nests two of them.
    if (sub.busy) norvik::panic("check: nested river subtree on one thread");
    sub.busy = true;
    struct Release {
        CheckSubtree& t;
        ~Release() {
            t.busy = false;
            t.sigmas.clear();
            t.leaves.clear();
            t.showdowns.clear();
            t.fused.clear();
            t.state = t.leaf = 0;
            t.sum_window[0] = t.sum_window[1] = {};
        }
    } release{sub};
    // The forward pass reads each player's average-strategy rows in their order in the store:
    // asked for a window ahead, their misses overlap.
    const std::size_t end = subtree_end(s.tree, node);
    for (const Player p : {Player::Oop, Player::Ip})
        if (const std::size_t x = first_row_of(s, p, node, end); x < end)
            sub.sum_window[index_of(p)].start(s.strategy_sum, x, end);
    WorkspaceScope scope(ws);
    check_forward(s, node, ro, ri, out.ip_values, sub, ws);
    check_leaves(s, sub, ws);
    check_backward(s, node, out, sub, ws);
}

std::vector<float> weights_of(const std::vector<WeightedCombo>& hands) {
    std::vector<float> w(hands.size());
    for (std::size_t h = 0; h < hands.size(); ++h) w[h] = hands[h].weight;
    return w;
}

// Σ value × weight over the shorter of the two lists, divided by `denom`.
float weighted_mean(std::span<const float> values, const std::vector<WeightedCombo>& hands, float denom) {
    const std::size_t n = std::min(values.size(), hands.size());
    float t = 0.0f;
    for (std::size_t h = 0; h < n; ++h) t += values[h] * hands[h].weight;
    return t / denom;
}

}  // namespace

ValuePair evaluate_tree_values(const Solver& solver, std::size_t node, std::span<const float> oop_reach,
                               std::span<const float> ip_reach) {
    check_args(solver, node, oop_reach.size(), ip_reach.size());
    ValuePair out{std::vector<float>(solver.oop.size()), std::vector<float>(solver.ip.size())};
    auto ws = workspace_pool().acquire();
    eval_into(solver, node, oop_reach, ip_reach, out.oop, out.ip, *ws);
    return out;
}

std::vector<float> best_response_values(const Solver& solver, std::size_t node, Player player,
                                        std::span<const float> oop_reach, std::span<const float> ip_reach) {
    check_args(solver, node, oop_reach.size(), ip_reach.size());
    std::vector<float> out(solver.hand_count(player));
    auto ws = workspace_pool().acquire();
    br_into(solver, node, player, oop_reach, ip_reach, out, *ws);
    return out;
}

float compute_best_response(const Solver& solver, Player player) {
    const std::vector<float> ro = weights_of(solver.oop), ri = weights_of(solver.ip);
    const float w = float(solver.compatible_weight);
    if (!(w > 0.0f)) return 0.0f;
    const std::vector<float> v = best_response_values(solver, 0, player, ro, ri);
    return weighted_mean(v, player == Player::Oop ? solver.oop : solver.ip, w);
}

RootValues root_values(const Solver& solver) {
    const float w = float(solver.compatible_weight);
    if (!(w > 0.0f)) return {};
    const std::vector<float> ro = weights_of(solver.oop), ri = weights_of(solver.ip);
    const ValuePair v = evaluate_tree_values(solver, 0, ro, ri);
    return {weighted_mean(v.oop, solver.oop, w), weighted_mean(v.ip, solver.ip, w)};
}

void set_check_batching_for_tests(bool on) { g_check_batching.store(on, std::memory_order_relaxed); }

Exploitability compute_exploitability(Solver& solver) {
    Exploitability x;
    const float w = float(solver.compatible_weight);
    if (w > 0.0f) {
        const std::vector<float> ro = weights_of(solver.oop), ri = weights_of(solver.ip);
        const std::size_t no = ro.size(), ni = ri.size();
        std::vector<float> rows(2 * (no + ni));
        const std::span<float> all(rows);
        const bool rake = solver.tree.rake_rate > 0.0f && solver.tree.rake_cap > 0.0f;
        const CheckRows out{all.subspan(0, no), all.subspan(no, ni), all.subspan(no + ni, no),
                            all.subspan(2 * no + ni, ni), rake};
        auto ws = workspace_pool().acquire();
        check_into(solver, 0, ro, ri, out, *ws);
        x.br_oop = weighted_mean(out.br_o, solver.oop, w);
        x.br_ip = weighted_mean(out.br_i, solver.ip, w);
        x.value_oop = weighted_mean(out.v_o, solver.oop, w);
        x.value_ip = rake ? weighted_mean(out.v_i, solver.ip, w) : float(solver.tree.starting_pot) - x.value_oop;
    }
    const float pot = float(std::max<std::int32_t>(solver.tree.starting_pot, 1));
    x.percent = ((x.br_oop + x.br_ip) - (x.value_oop + x.value_ip)) / pot * 100.0f;
    return x;
}

}  // namespace gto
