/*
 * Computes expected values under the average strategy by walking the game tree from given reach
 * vectors, and caches each decision node's action values. Reaches flow down, scaled by the acting
 * player's strategy or split by chance classes, and values flow back up from showdowns and folds.
 * compute_evs runs the walk from the root and installs the cache on the solver; the row readers
 * then serve single nodes from it. Some single-action nodes are left out of the cache, and their
 * readers repeat the walk below that node, which must reproduce the reaches of the full pass
 * exactly.
 */
#include "gto-engine/src/cfr/evs.h"

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/cfr/terminal.h"

#include <algorithm>

namespace gto {

using namespace tree_view;

// Rows are produced action by action but returned hand by hand, so a caller finds one hand's whole
// distribution in adjacent entries. With 3 actions, hand 2 and action 1 land at index 2 * 3 + 1 =
// 7. Any node that is not a decision panics.
std::vector<float> average_strategy(const Solver& s, std::size_t node) {
    const Node& nd = s.tree.nodes.at(node);
    if (!is_decision(nd)) norvik::panic("not a decision node");
    const std::size_t a_count = decision_action_count(nd);
    const std::size_t hp = s.hand_count(decision_player(nd));
    auto ws = workspace_pool().acquire();
    WorkspaceScope scope(*ws);
    std::span<float> rows = ws->floats(a_count * hp);
    average_strategy_rows(s, node, rows, *ws);
    std::vector<float> out(a_count * hp);
    for (std::size_t a = 0; a < a_count; ++a)
        for (std::size_t h = 0; h < hp; ++h) out[h * a_count + a] = rows[a * hp + h];
    return out;
}

// Averages per-hand values within each bucket, weighted by reach. The reach totals and hand counts
// are passed in so that a caller can compute them once for several actions. Hands worth 2 and 4
// with reaches 1 and 3 average to 14 / 4 = 3.5.
std::vector<float> bucket_average(std::span<const std::uint16_t> map, std::uint16_t bucket_count,
                                  std::span<const float> reach, std::span<const float> bucket_reach,
                                  std::span<const std::uint32_t> bucket_hands, std::span<const float> values) {
    const std::size_t nb = bucket_count;
    if (map.size() != values.size() || reach.size() != values.size() || bucket_reach.size() < nb ||
        bucket_hands.size() < nb)
        norvik::panic("bucket_average: {} hands, {} reach, {} values, {} buckets", map.size(), reach.size(),
                      values.size(), nb);
    std::vector<float> ws(nb, 0.0f), sum(nb, 0.0f);
    for (std::size_t h = 0; h < map.size(); ++h) {
        const std::size_t b = map[h];
        if (b >= nb) norvik::panic("bucket_average: hand {} in bucket {} of {}", h, b, nb);
        ws[b] += values[h] * reach[h];
        sum[b] += values[h];
    }
    std::vector<float> out(nb, 0.0f);
    for (std::size_t b = 0; b < nb; ++b) {
        // A bucket that is never reached has no usable weights, so it takes the plain mean of its
        // hands (3 for the values 2 and 4) instead of dividing by zero; a bucket without hands
        // stays 0.
        if (bucket_reach[b] > 0.0f)
            out[b] = ws[b] / bucket_reach[b];
        else if (bucket_hands[b] != 0)
            out[b] = sum[b] / float(bucket_hands[b]);
    }
    return out;
}

namespace {

void store_rows(LockedEvStores& st, std::size_t node, std::span<const float> action_row) {
    // Walks that only want the returned values set this flag and so never touch the lock or the
    // store.
    if (st.drop_rows) return;
    EvStore::Place place;
    {
        // Only the placement is shared; the values (and their first page touches) are
        // written outside. std::mutex does not poison: a task that failed elsewhere never
        // keeps the others out.
        std::lock_guard<std::mutex> g(st.lock);
        place = st.stores.action_values.reserve_row(node, action_row.size());
    }
    st.stores.action_values.fill_row(place, action_row);
}

// The node's cached row from its per-hand action values: as they are, or averaged per bucket
// at a river-bucketed node (reach-weighted by the acting player's reach).
std::vector<float> action_row_of(const Solver& s, std::size_t node, Player p, std::size_t a_count,
                                 std::span<const float> reach_p, std::span<const float> e) {
    const std::size_t hp = reach_p.size();
    const std::optional<RiverBuckets> buckets = lookup_river_buckets(s, node, p);
    if (!buckets) return std::vector<float>(e.begin(), e.end());
    const std::size_t nb = buckets->count;
    // Reach totals and hand counts do not depend on the action, so they are gathered once and
    // reused for each action's row below.
    std::vector<float> r(nb, 0.0f);
    std::vector<std::uint32_t> c(nb, 0);
    for (std::size_t h = 0; h < hp; ++h) {
        const std::size_t b = buckets->map[h];
        if (b >= nb) norvik::panic("node {}: hand {} in bucket {} of {}", node, h, b, nb);
        r[b] += reach_p[h];
        c[b] += 1;
    }
    std::vector<float> action_row;
    action_row.reserve(a_count * nb);
    for (std::size_t a = 0; a < a_count; ++a) {
        const std::vector<float> row = bucket_average(buckets->map, buckets->count, reach_p, r, c,
                                                      e.subspan(a * hp, hp));
        action_row.insert(action_row.end(), row.begin(), row.end());
    }
    return action_row;
}

// Returns whether the subtree got any row (which keeps a single-action node above it cheap
// to read only while nothing below needs one).
bool evs_into(const Solver& s, std::size_t node, std::span<const float> ro, std::span<const float> ri,
              std::span<float> oo, std::span<float> io, LockedEvStores& st, bool split, Workspace& ws) {
    // Recursive step: fills oo and io with both players' values for this subtree, given their
    // reaches on arrival. Terminal nodes return directly and store no row.
    const Node& nd = s.tree.nodes.at(node);
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    if (is_showdown(nd)) {
        const std::uint32_t sd = s.sd_index.at(node);
        compute_showdown_values(s.showdowns.at(sd), showdown_sweeps(s, sd), s.terminal_hands(), s.tree.pot_of(nd),
                                nd.contributions, s.tree.rake_rate, s.tree.rake_cap, ro, ri, oo, io, ws.showdown);
        return false;
    }
    if (is_fold(nd)) {
        compute_fold_values(s.terminal_hands(), std::uint8_t(fold_winner(nd)), s.tree.pot_of(nd), nd.contributions,
                            s.tree.rake_rate, s.tree.rake_cap, ro, ri, oo, io);
        return false;
    }
    WorkspaceScope scope(ws);
    if (is_chance(nd)) {
        const ChanceClasses& ch = chance_view(s.tree, nd);
        const std::size_t kc = ch.cards.size();
        if (ch.weights.size() < kc || ch.classes.size() < kc || nd.child_count < kc)
            norvik::panic("chance node {} lacks weights, classes or children for its {} classes", node, kc);
        // One block per class, the OOP values first and the IP values after them. With 3 OOP and 2
        // IP hands, class 1 owns entries 5 to 7 and 8 to 9. The blocks do not overlap, so classes
        // can be evaluated in parallel without a lock.
        std::span<float> results = ws.floats(kc * (no + ni));
        // A char per class, not vector<bool>: the latter packs flags into shared words, and
        // parallel classes writing their own flags would race.
        std::vector<char> rows(kc, 0);
        auto run_class = [&](std::size_t k, Workspace& cws) {
            // The reaches come from the workspace handed to this call, which in the parallel case
            // belongs to the worker; using the outer one there would mix buffers between threads.
            WorkspaceScope class_scope(cws);
            std::span<float> so = cws.floats(no), si = cws.floats(ni);
            class_child_reaches(s, ch, k, ro, ri, so, si);
            // Passing false for split limits the parallel fan-out to the first chance node on a
            // path; deeper ones run sequentially inside the task.
            rows[k] = evs_into(s, child_of(s.tree, node, nd, k), so, si, results.subspan(k * (no + ni), no),
                               results.subspan(k * (no + ni) + no, ni), st, false, cws);
        };
        if (split)
            for_each_class_parallel(kc, run_class);
        else
            for (std::size_t k = 0; k < kc; ++k) run_class(k, ws);
        // Runs only after every class has finished, since it reads all of the result blocks.
        combine_class_values(s, ch, results, oo, io);
        return std::find(rows.begin(), rows.end(), char(1)) != rows.end();
    }
    const Player p = decision_player(nd);
    const std::size_t a_count = decision_action_count(nd);
    const bool p_oop = p == Player::Oop;
    const std::size_t hp = p_oop ? no : ni, hq = p_oop ? ni : no;
    std::span<const float> reach_p = p_oop ? ro : ri, reach_q = p_oop ? ri : ro;
    std::span<float> out_p = p_oop ? oo : io, out_q = p_oop ? io : oo;
    // Both outputs are built by adding up the actions, and the buffers are reused between
    // siblings, so leftovers from an earlier subtree must be cleared first.
    std::fill(out_p.begin(), out_p.end(), 0.0f);
    std::fill(out_q.begin(), out_q.end(), 0.0f);
    // The action values live in the workspace, whose pages every walk reuses, rather than in
    // a heap row per decision level on each thread.
    std::span<float> e = ws.zeros(a_count * hp);
    bool rows_below = false;
    if (a_count > 0) {
        std::span<float> sigma = ws.floats(a_count * hp);
        average_strategy_rows(s, node, sigma, ws);
        std::span<float> reach_child = ws.floats(hp), cp = ws.floats(hp), cq = ws.floats(hq);
        for (std::size_t a = 0; a < a_count; ++a) {
            std::span<const float> sig_a = sigma.subspan(a * hp, hp);
            // The reach is copied afresh for every action because the scaling works in place;
            // otherwise each action would inherit the probabilities of those before it.
            std::copy(reach_p.begin(), reach_p.end(), reach_child.begin());
            scale_in_place(reach_child, sig_a);
            const std::size_t child = child_of(s.tree, node, nd, a);
            // The compound assignment does not short-circuit, so every child is evaluated even
            // after a row has been found; a logical or would skip the remaining actions' values.
            rows_below |= p_oop ? evs_into(s, child, reach_child, reach_q, cp, cq, st, split, ws)
                                : evs_into(s, child, reach_q, reach_child, cq, cp, st, split, ws);
            // The acting player's value is the strategy-weighted mix of the action values. The
            // opponent's values are added unweighted, because the acting player's probabilities
            // already entered through the scaled reach; weighting them again would count the
            // strategy twice.
            accumulate_weighted(out_p, sig_a, cp);
            accumulate(out_q, cq);
            // Kept before mixing: the cached row holds what each action is worth by itself, laid
            // out action by action like the strategy rows.
            std::copy(cp.begin(), cp.end(), e.begin() + std::ptrdiff_t(a * hp));
        }
    }
    // A single-action node over a row-less subtree (the check-only streets after an all-in)
    // keeps no row: readers form its one value from that subtree (`node_action_values`).
    if (fixed_strategy(nd) && !rows_below && !st.keep_fixed_rows) return false;
    // Without buckets the workspace span is stored directly, which spares the heap copy that
    // action_row_of would make.
    if (lookup_river_buckets(s, node, p))
        store_rows(st, node, action_row_of(s, node, p, a_count, reach_p, e));
    else
        store_rows(st, node, e);
    return true;
}

// The EV pass's reaches at `node`: the root's weights, carried down the path through the
// same strategy products and class reaches the pass applies (so the very same bits).
std::pair<std::vector<float>, std::vector<float>> pass_reaches(const Solver& s, std::size_t node, Workspace& ws) {
    // The start vectors must match those compute_evs gives the root, or the rebuilt rows would
    // differ from the stored ones.
    std::vector<float> ro(s.oop.size()), ri(s.ip.size());
    for (std::size_t h = 0; h < ro.size(); ++h) ro[h] = s.oop[h].weight;
    for (std::size_t h = 0; h < ri.size(); ++h) ri[h] = s.ip[h].weight;
    std::size_t cur = 0;
    while (cur != node) {
        const Node& nd = s.tree.nodes.at(cur);
        // Pre-order: the child holding `node` is the last one placed at or before it.
        std::size_t pick = nd.child_count, at = 0;
        // Picks the child with the greatest index not beyond the target. With children at 5, 9 and
        // 20 and a target of 12, node 9 is taken, as its subtree spans 9 to 19.
        for (std::size_t j = 0; j < nd.child_count; ++j) {
            const std::size_t c = child_of(s.tree, cur, nd, j);
            if (c <= node && (pick == nd.child_count || c > at)) pick = j, at = c;
        }
        // Requiring the chosen child to lie after the current node also ensures that the loop
        // advances on every round and ends.
        if (pick == nd.child_count || at <= cur) norvik::panic("node {} is not below node {}", node, cur);
        WorkspaceScope scope(ws);
        if (is_chance(nd)) {
            std::vector<float> so(ro.size()), si(ri.size());
            class_child_reaches(s, chance_view(s.tree, nd), pick, ro, ri, so, si);
            ro = std::move(so);
            ri = std::move(si);
        } else if (is_decision(nd)) {
            // Only the acting player's reach changes at a decision; the other one passes through
            // as it is.
            std::vector<float>& rp = decision_player(nd) == Player::Oop ? ro : ri;
            const std::size_t a_count = decision_action_count(nd);
            std::span<float> sigma = ws.floats(a_count * rp.size());
            average_strategy_rows(s, cur, sigma, ws);
            scale_in_place(rp, std::span<const float>(sigma).subspan(pick * rp.size(), rp.size()));
        } else {
            norvik::panic("node {} is not below terminal node {}", node, cur);
        }
        cur = at;
    }
    return {std::move(ro), std::move(ri)};
}

// A single-action node's action values as the full pass stored them: its subtree's value for
// the acting player, bucket-averaged like any row and passed through the cache's precision.
std::vector<float> fixed_action_row(const Solver& s, std::size_t node) {
    // Expects a decision node with exactly one action: sigma has room for one row and only child 0
    // is walked.
    const Node& nd = s.tree.nodes[node];
    auto ws = workspace_pool().acquire();
    const auto [ro, ri] = pass_reaches(s, node, *ws);
    WorkspaceScope scope(*ws);
    const Player p = decision_player(nd);
    const bool p_oop = p == Player::Oop;
    const std::size_t hp = p_oop ? ro.size() : ri.size(), hq = p_oop ? ri.size() : ro.size();
    std::span<const float> reach_p = p_oop ? std::span<const float>(ro) : std::span<const float>(ri);
    std::span<const float> reach_q = p_oop ? std::span<const float>(ri) : std::span<const float>(ro);
    std::span<float> sigma = ws->floats(hp);
    average_strategy_rows(s, node, sigma, *ws);
    std::span<float> reach_child = ws->floats(hp), cp = ws->floats(hp), cq = ws->floats(hq);
    std::copy(reach_p.begin(), reach_p.end(), reach_child.begin());
    scale_in_place(reach_child, sigma);
    // Dropping rows keeps this read from writing to any cache, so it leaves the solver's stored
    // values as they are.
    LockedEvStores below;  // only the values are wanted
    below.drop_rows = true;
    const std::size_t child = child_of(s.tree, node, nd, 0);
    if (p_oop)
        evs_into(s, child, reach_child, reach_q, cp, cq, below, false, *ws);
    else
        evs_into(s, child, reach_q, reach_child, cq, cp, below, false, *ws);
    // Buckets are weighted with the reach on arrival, before the node's own strategy is applied,
    // just as the full pass does it.
    const std::vector<float> row = action_row_of(s, node, p, 1, reach_p, cp);
    // Writing into a one-row store of the solver's precision and reading back gives a
    // half-precision cache's rounding here too, so rebuilt and cached rows agree.
    EvStore one = EvStore::make(1, s.action_values.is_half());
    one.set_row(0, row);
    return read_ev_row(one, 0);
}

}  // namespace

// An empty result means that there is nothing to show: an index out of range, a node that is not a
// decision, or a row that was never stored. Only a missing row at a single-action node triggers
// the slower rebuild.
std::vector<float> node_action_values(const Solver& s, std::size_t node) {
    if (node >= s.tree.nodes.size() || node >= s.action_values.row_count()) return {};
    const Node& nd = s.tree.nodes[node];
    if (!is_decision(nd)) return {};
    std::vector<float> e = read_ev_row(s.action_values, node);
    if (e.empty() && fixed_strategy(nd)) return fixed_action_row(s, node);
    return e;
}

// Collapses the action values into one value per column by weighting them with the average
// strategy. Columns are hands, or buckets at a bucketed node; 12 values for 3 actions mean 4
// columns. A row that does not divide evenly by the action count yields an empty result.
std::vector<float> node_ev_row(const Solver& s, std::size_t node) {
    if (node >= s.tree.nodes.size() || !is_decision(s.tree.nodes[node])) return {};
    const std::vector<float> e = node_action_values(s, node);
    const std::size_t n = decision_action_count(s.tree.nodes[node]);
    if (e.empty() || n == 0 || e.size() % n != 0) return {};
    const std::size_t width = e.size() / n;
    std::vector<float> sigma(e.size(), 1.0f);  // a single action is played with probability 1
    if (n > 1) {
        // The strategy sums must have the same shape as the action values, since both are indexed
        // by the same action and column; a mismatch panics before anything is mixed.
        const std::vector<float> sums = read_node(s.strategy_sum, node);
        if (sums.size() != e.size())
            norvik::panic("node {}: {} action values for a strategy row of {}", node, e.size(), sums.size());
        normalize_strategy_sums(sums, width, n, sigma);
    }
    std::vector<float> v(width, 0.0f);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t h = 0; h < width; ++h) v[h] = v[h] + sigma[a * width + h] * e[a * width + h];
    return v;
}

// Entry point for one walk from any node. The reach sizes are checked once here, because the
// recursion takes its buffer sizes from the solver's hand lists and relies on the spans matching
// them. Rows are added to the caller's store, while the two value vectors are returned.
ValuePair compute_node_evs(const Solver& s, std::size_t node, std::span<const float> oop_reach,
                           std::span<const float> ip_reach, LockedEvStores& stores, bool split_chance) {
    if (node >= s.tree.nodes.size()) norvik::panic("node {} out of range ({} nodes)", node, s.tree.nodes.size());
    if (oop_reach.size() != s.oop.size() || ip_reach.size() != s.ip.size())
        norvik::panic("reach vectors of {} and {} entries for {} and {} hands", oop_reach.size(), ip_reach.size(),
                      s.oop.size(), s.ip.size());
    ValuePair out{std::vector<float>(s.oop.size()), std::vector<float>(s.ip.size())};
    auto ws = workspace_pool().acquire();
    evs_into(s, node, oop_reach, ip_reach, out.oop, out.ip, stores, split_chance, *ws);
    return out;
}

void compute_evs(Solver& solver) {
    const bool half = solver.strategy_sum.f16() != nullptr;
    LockedEvStores stores;
    // Action-value rows have the strategy rows' lengths: laid out after the same offsets,
    // the cache needs no per-node record of its own.
    const RowOffsets* laid = nullptr;
    // The offsets are used only if they hold one entry per node plus a closing one; any other size
    // falls back to a store that is laid out by node count alone.
    if (const ConcurrentRegrets* f = solver.strategy_sum.f32()) laid = &f->offsets;
    if (const HalfRegrets* h = solver.strategy_sum.f16()) laid = &h->offsets;
    stores.stores.action_values = laid && laid->size() == solver.tree.nodes.size() + 1
                                      ? EvStore::make(*laid, half)
                                      : EvStore::make(solver.tree.nodes.size(), half);
    std::vector<float> ro(solver.oop.size()), ri(solver.ip.size());
    for (std::size_t h = 0; h < ro.size(); ++h) ro[h] = solver.oop[h].weight;
    for (std::size_t h = 0; h < ri.size(); ++h) ri[h] = solver.ip[h].weight;
    // An empty tree skips the walk but still gets a fresh, empty cache. The root's own values are
    // discarded, as only the stored rows are wanted.
    if (!solver.tree.nodes.empty()) (void)compute_node_evs(solver, 0, ro, ri, stores, true);
    // Installed only after the whole walk has finished, so a panic that unwinds midway leaves the
    // previous cache in place.
    solver.action_values = std::move(stores.stores.action_values);
}

}  // namespace gto
