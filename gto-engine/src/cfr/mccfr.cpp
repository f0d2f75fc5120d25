/*
 * Runs one chance-sampled regret pass over the game tree, depth first on one thread. The
 * solver-only mccfr_traverse sets the iteration's factors and generator, then calls the overload
 * that checks sizes and enters walk. From there reach vectors travel down and hand values come
 * back through the out spans: decision visits all its children, chance a single drawn one, and
 * terminals compute values directly. Regrets, strategy sums and baselines are changed in place in
 * the solver on the way back up. The baselines must be sized before the walk starts, and the
 * iteration number may advance only after it.
 */
#include "gto-engine/src/cfr/mccfr.h"

#include "common/result.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/cfr/row_update.h"
#include "gto-engine/src/cfr/terminal.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace gto {

using namespace tree_view;

// ---------------------------------------------------------------------------------------
// Generator.

namespace {

// k must stay within 1 to 63, since k = 0 would shift a 64-bit value by 64, which is undefined.
// The callers here pass 23 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::array<std::uint64_t, 4> read_words(const std::array<std::uint8_t, 32>& seed) {
    std::array<std::uint64_t, 4> s{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t b = 0; b < 8; ++b) s[i] |= std::uint64_t(seed[i * 8 + b]) << (8 * b);
    return s;
}

// Each word is a one-to-one mix of a different counter value, so at most one of the four can be
// zero. That makes the result a valid replacement for an all-zero state.
std::array<std::uint64_t, 4> splitmix_state(std::uint64_t state) {
    std::array<std::uint64_t, 4> s{};
    for (auto& w : s) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        w = z ^ (z >> 31);
    }
    return s;
}

}  // namespace

McRng McRng::from_seed_bytes(const std::array<std::uint8_t, 32>& seed) {
    const std::array<std::uint64_t, 4> s = read_words(seed);
    if ((s[0] | s[1] | s[2] | s[3]) == 0) return McRng(splitmix_state(0));
    return McRng(s);
}

McRng McRng::seed_from_u64(std::uint64_t state) {
    constexpr std::uint64_t kMul = 6364136223846793005ull;
    constexpr std::uint64_t kInc = 11634580027462260723ull;
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t chunk = 0; chunk < 8; ++chunk) {
        // The state advances before it is used, so seed 0 takes its first four bytes from kInc
        // itself rather than from 0.
        state = state * kMul + kInc;
        const std::uint32_t xorshifted = std::uint32_t(((state >> 18) ^ state) >> 27);
        // The top five bits give a rotation of 0 to 31, the full range for a 32-bit word.
        const int rot = int(state >> 59);
        const std::uint32_t x = std::rotr(xorshifted, rot);
        for (std::size_t b = 0; b < 4; ++b) seed[chunk * 4 + b] = std::uint8_t(x >> (8 * b));
    }
    return from_seed_bytes(seed);
}

std::uint64_t McRng::next_u64() {
    // The output is taken from the state before it is advanced.
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    // This must be saved before s_[1] is overwritten below; the order of the xor steps also
    // matters, because each reads words changed by earlier ones.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint32_t McRng::below(std::uint32_t range) {
    if (range == 0) norvik::panic("cannot sample empty range");
    // Shifting range until its top bit is set gives the largest such multiple that fits in 32
    // bits. For range 3 the zone ends at 3 × 2^30 − 1, so each result 0, 1 and 2 is reached by
    // exactly 2^30 generator outputs, and about a quarter of the draws are retried.
    const std::uint32_t zone = (range << std::countl_zero(range)) - 1u;
    while (true) {
        const std::uint64_t m = std::uint64_t(next_u32()) * std::uint64_t(range);
        if (std::uint32_t(m) <= zone) return std::uint32_t(m >> 32);
    }
}

// ---------------------------------------------------------------------------------------
// Traversal.

void ensure_mccfr_baselines(Solver& s) {
    const std::size_t nodes = s.tree.nodes.size();
    // An early return keeps the averages learnt in earlier iterations; rebuilding would reset them
    // to zero.
    if (s.baselines[0].node_count() == nodes && s.baselines[1].node_count() == nodes) return;
    std::vector<std::uint64_t> lo(nodes, 0), li(nodes, 0);
    for (std::size_t i = 0; i < nodes; ++i)
        if (is_chance(s.tree.nodes[i])) lo[i] = s.oop.size(), li[i] = s.ip.size();
    s.baselines = {ConcurrentRegrets(lo), ConcurrentRegrets(li)};
}

namespace {

void walk(Solver& s, std::size_t node, std::span<const float> oop_reach, std::span<const float> ip_reach,
          std::span<float> oop_out, std::span<float> ip_out, McRng& rng, Workspace& ws);

// The sampled class k (drawn with probability w/T) stands for the whole chance step:
// result[h] = ((T − 2)/D) × Q + (T/(w × D)) × Σ_{c in k, c not held by h} (v[σ_c(h)] − Q),
// whose mean over the draws is the full step's value whatever the baseline Q. The baseline
// then moves toward the hand's mean child value over the class's cards it does not hold:
// Q ← (1 − lr) × Q + lr × mean. Over the shortest of the three lengths (the rest of `out`
// stays 0). The class sums are formed in f64, like the full chance step's.
void corrected_values(std::span<const HandCards> cards, const SuitSwaps* swaps, std::span<const Card> cls, Card rep,
                      std::uint32_t t, std::uint32_t w, std::uint32_t d, float lr, std::span<const float> child,
                      std::span<float> baseline, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    const std::size_t n = std::min({out.size(), child.size(), baseline.size()});
    // The buffer is kept between calls and only grows, so it holds old sums until the fill below.
    // It is not in use across recursion, because chance calls this function after the child walk
    // has returned.
    thread_local std::vector<double> sums;
    if (sums.size() < n) sums.resize(n);
    std::span<double> acc(sums.data(), n);
    std::fill(acc.begin(), acc.end(), 0.0);
    add_class_values(cards.first(n), swaps, cls, rep, child, acc);
    const std::uint64_t mask = class_mask(cls);
    // A hand's live counts add up to T − 2 over all classes when both its cards are among them, so
    // on average this term gives back exactly the baseline amount that live × q subtracts.
    const float share = float(double(t - 2) / double(d));
    const float scale = float(double(t) / (double(w) * double(d)));
    for (std::size_t h = 0; h < n; ++h) {
        const float q = baseline[h];
        // Counts how many of the hand's cards belong to the class; a hand whose two entries are
        // the same card counts it once.
        const std::uint64_t held = (mask >> cards[h][0] & 1u) + (cards[h][1] != cards[h][0] ? mask >> cards[h][1] & 1u : 0u);
        const float live = float(std::uint64_t(w) - held);
        const float sum = float(acc[h]);
        // Uses the baseline as it stood before this draw, since a baseline already moved by the
        // same sample would bias the estimate. With T = 48, w = 3, D = 44, one card held, q = 1
        // and sum = 2.6, live is 2 and the result is 46/44 + 48/132 × 0.6, about 1.264.
        out[h] = share * q + scale * (sum - live * q);
        // A hand holding the whole class has no mean to learn from, so its baseline stays put and
        // the division by zero is avoided. In the example above, lr = 0.1 moves q from 1 to 0.9 +
        // 0.1 × 1.3 = 1.03.
        if (live > 0.0f) baseline[h] = (1.0f - lr) * q + lr * (sum / live);
    }
}

void chance(Solver& s, std::size_t node, std::span<const float> oop_reach, std::span<const float> ip_reach,
            std::span<float> oop_out, std::span<float> ip_out, McRng& rng, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    const ChanceClasses& ch = chance_view(s.tree, nd);
    // Summed in 64 bits so that 32-bit weights cannot wrap before the range check below.
    std::uint64_t total = 0;
    for (std::uint32_t w : ch.weights) total += w;
    if (ch.weights.empty() || total == 0) norvik::panic("cannot sample empty range");
    if (total > 0xFFFFFFFFull) norvik::panic("chance node {} weighs {} cards", node, total);
    const std::uint32_t t = std::uint32_t(total);
    const std::uint32_t x = rng.below(t);
    std::size_t j = 0;
    // Finds the first class whose running total exceeds x. With weights 3, 1, 4 and x = 3 the
    // totals are 3 then 4, so j = 1. A class of weight 0 leaves the total unchanged and is never
    // chosen.
    for (std::uint64_t run = 0; j < ch.weights.size(); ++j) {
        run += ch.weights[j];
        if (run > x) break;
    }
    // j indexes three parallel lists besides the weights, so each is checked before use.
    if (j >= ch.cards.size() || j >= ch.classes.size() || j >= nd.child_count)
        norvik::panic("chance node {} lacks class, cards or child {}", node, j);

    WorkspaceScope scope(ws);
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    const std::uint32_t w = ch.weights[j];
    const std::uint32_t d = chance_divisor(ch);
    std::span<float> ro = ws.floats(no), ri = ws.floats(ni), vo = ws.floats(no), vi = ws.floats(ni);
    class_child_reaches(s, ch, j, oop_reach, ip_reach, ro, ri);
    walk(s, child_of(s.tree, node, nd, j), ro, ri, vo, vi, rng, ws);

    // Both players' values are corrected from the same draw, each against its own baseline row,
    // and both baselines move whichever player `traverser` selects.
    corrected_values(s.oop_cards, s.swaps(Player::Oop), ch.classes[j], ch.cards[j], t, w, d, s.baseline_lr, vo,
                     s.baselines[0].row_span(node), oop_out);
    corrected_values(s.ip_cards, s.swaps(Player::Ip), ch.classes[j], ch.cards[j], t, w, d, s.baseline_lr, vi,
                     s.baselines[1].row_span(node), ip_out);
}

void decision(Solver& s, std::size_t node, std::span<const float> oop_reach, std::span<const float> ip_reach,
              std::span<float> oop_out, std::span<float> ip_out, McRng& rng, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    const Player p = decision_player(nd);
    const bool p_is_oop = p == Player::Oop;
    const std::size_t n = decision_action_count(nd);
    const std::size_t hp = s.hand_count(p), hq = s.hand_count(other(p));
    // Rows are laid out action by action: with 100 hands, action 2 of hand 5 is entry 205.
    const std::size_t len = n * hp;
    const bool fixed = n == 1;  // a row-less single-action node: σ = 1, no update
    if (s.regrets.row_len(node) != (fixed ? 0 : len))
        norvik::panic("regret row of node {} has {} entries, expected {}", node, s.regrets.row_len(node), len);
    std::span<const float> reach_p = p_is_oop ? oop_reach : ip_reach;
    std::span<const float> reach_q = p_is_oop ? ip_reach : oop_reach;
    std::span<float> out_p = p_is_oop ? oop_out : ip_out;
    std::span<float> out_q = p_is_oop ? ip_out : oop_out;

    WorkspaceScope scope(ws);
    const EditableRow regret_row = fixed ? EditableRow{} : editable_row(s.regrets, node, len, ws);
    float* regrets = regret_row.data;
    // The strategy is fixed from the regrets before any child is visited and stays the same for
    // the whole visit, including the strategy sum at the end.
    std::span<float> sigma = ws.floats(len);
    if (fixed)
        std::fill(sigma.begin(), sigma.end(), 1.0f);
    else
        regret_match(std::span<const float>(regrets, len), hp, n, sigma);

    // child_p keeps a row for each action because the regret update needs them all once out_p is
    // complete; child_q is added up at once, so one row is enough.
    std::span<float> child_p = ws.floats(len), child_q = ws.floats(hq), rc = ws.floats(hp);
    std::fill(out_p.begin(), out_p.end(), 0.0f);
    std::fill(out_q.begin(), out_q.end(), 0.0f);
    for (std::size_t a = 0; a < n; ++a) {
        std::span<const float> sig_a = sigma.subspan(a * hp, hp);
        std::span<float> cp = child_p.subspan(a * hp, hp);
        // rc is rebuilt from the node's own reach for each action, since the scaling overwrites
        // it.
        std::copy(reach_p.begin(), reach_p.end(), rc.begin());
        scale_in_place(rc, sig_a);
        const std::size_t child = child_of(s.tree, node, nd, a);
        if (p_is_oop)
            walk(s, child, rc, reach_q, cp, child_q, rng, ws);
        else
            walk(s, child, reach_q, rc, child_q, cp, rng, ws);
        // The acting player's values are weighted by sigma, while the opponent's are plainly added
        // because sigma already entered them through the scaled reach. With sigma 0.25 and 0.75,
        // acting values 4 and 0 give 1, and opponent values 1 and 2 give 3.
        accumulate_weighted(out_p, sig_a, cp);
        accumulate(out_q, child_q);
    }

    // Both value vectors are already complete here, so a player who is not being updated still
    // returns correct values to the parent.
    if (fixed || !(s.traverser == 2 || s.traverser == std::uint8_t(p))) return;
    if (s.regrets.kind() == StoreKind::U8 || s.strategy_sum.kind() == StoreKind::U8)
        norvik::panic("RegretStore::U8 is display/export-only and cannot be stepped");
    // Runs as a second loop because each action is measured against out_p, which is final only
    // after the last child.
    for (std::size_t a = 0; a < n; ++a) {
        std::span<float> r(regrets + a * hp, hp);
        std::span<const float> c = child_p.subspan(a * hp, hp);
        // No DCFR+ clipping here: chance-sampled regrets keep their sign, whatever scheme
        // flags a previous full-traversal run left on the solver.
        if (s.cfr_plus)
            cfr_plus_row(r, c, out_p);
        else
            dcfr_row(r, c, out_p, s.pos_discount, s.neg_discount);
    }
    commit_row(s.regrets, node, regret_row, len);

    // Warmup passes still learn regrets but leave the average strategy untouched.
    if (s.warmup) return;
    if (s.strategy_sum.row_len(node) != len)
        norvik::panic("strategy row of node {} has {} entries, expected {}", node, s.strategy_sum.row_len(node), len);
    // Weights sigma by the acting player's reach on arrival at this node, not by the per-action
    // reach left in rc.
    with_editable_row(s.strategy_sum, node, len, ws, [&](float* sums) {
        for (std::size_t a = 0; a < n; ++a)
            strategy_sum_row(std::span<float>(sums + a * hp, hp), reach_p, sigma.subspan(a * hp, hp),
                             s.strategy_weight);
    });
}

void walk(Solver& s, std::size_t node, std::span<const float> oop_reach, std::span<const float> ip_reach,
          std::span<float> oop_out, std::span<float> ip_out, McRng& rng, Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    switch (nd.kind) {
        case NodeKind::Decision:
            decision(s, node, oop_reach, ip_reach, oop_out, ip_out, rng, ws);
            return;
        case NodeKind::Chance:
            chance(s, node, oop_reach, ip_reach, oop_out, ip_out, rng, ws);
            return;
        case NodeKind::Showdown:
            // sd_index maps the node's index to the slot of its showdown tables.
            compute_showdown_values(s.showdowns[s.sd_index[node]], showdown_sweeps(s, s.sd_index[node]),
                                    s.terminal_hands(), s.tree.pot_of(nd), nd.contributions,
                                    s.tree.rake_rate, s.tree.rake_cap, oop_reach, ip_reach, oop_out, ip_out,
                                    ws.showdown);
            return;
        case NodeKind::Fold:
            compute_fold_values(s.terminal_hands(), std::uint8_t(fold_winner(nd)), s.tree.pot_of(nd), nd.contributions,
                                s.tree.rake_rate, s.tree.rake_cap, oop_reach, ip_reach, oop_out, ip_out);
            return;
    }
}

[[noreturn]] void refuse_buckets() { norvik::panic("river-bucketed solver does not support the MCCFR path"); }

}  // namespace

// Uses the discounts, strategy weight, flags and traverser already set on the solver, and does not
// create baselines, so a direct caller must prepare both.
ValuePair mccfr_traverse(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                         std::span<const float> ip_reach, McRng& rng) {
    if (solver.bucket_target > 0) refuse_buckets();
    const std::size_t nodes = solver.tree.nodes.size();
    if (node >= nodes) norvik::panic("node {} out of range ({} nodes)", node, nodes);
    if (oop_reach.size() != solver.oop.size() || ip_reach.size() != solver.ip.size())
        norvik::panic("reach vectors of {} and {} entries for {} and {} hands", oop_reach.size(), ip_reach.size(),
                      solver.oop.size(), solver.ip.size());
    if (solver.baselines[0].node_count() != nodes || solver.baselines[1].node_count() != nodes)
        norvik::panic("chance-sampling baselines hold {} rows for {} nodes", solver.baselines[0].node_count(), nodes);
    ValuePair out{std::vector<float>(solver.oop.size()), std::vector<float>(solver.ip.size())};
    auto ws = workspace_pool().acquire();
    walk(solver, node, oop_reach, ip_reach, out.oop, out.ip, rng, *ws);
    return out;
}

void mccfr_traverse(Solver& solver) {
    // Checked before anything is written, so a refused solver is left unchanged.
    if (solver.bucket_target > 0) refuse_buckets();
    ensure_mccfr_baselines(solver);
    const std::uint64_t k = solver.iteration + 1;
    const float kf = float(k);
    solver.pos_discount = solver.neg_discount = 1.0f;
    // The first iteration gets weight 0 and the fourth 0.75.
    solver.strategy_weight = k < 2 ? 0.0f : (kf - 1.0f) / kf;
    // Clears flags that an earlier full-traversal run may have left set.
    solver.warmup = solver.cfr_plus = false;
    solver.traverser = 2;
    std::vector<float> ro(solver.oop.size()), ri(solver.ip.size());
    for (std::size_t h = 0; h < ro.size(); ++h) ro[h] = solver.oop[h].weight;
    for (std::size_t h = 0; h < ri.size(); ++h) ri[h] = solver.ip[h].weight;
    // Calling again without advancing `iteration` repeats the same random sequence.
    McRng rng = McRng::seed_from_u64(solver.iteration);
    (void)mccfr_traverse(solver, 0, ro, ri, rng);
}

void run_mccfr_iteration(Solver& solver) {
    mccfr_traverse(solver);
    // Comes last because both the seed and the strategy weight are derived from the old value.
    solver.iteration += 1;
}

}  // namespace gto
