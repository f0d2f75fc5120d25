#include "gto-engine/src/cfr/batch_river.h"

#include "common/result.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/cfr/lanes.h"
#include "gto-engine/src/cfr/row_update.h"
#include "gto-engine/src/cfr/terminal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>

namespace gto {

using namespace tree_view;

void BatchScratch::grow(std::size_t hands, std::size_t lanes) {
    const std::size_t f = hands * lanes, d = 52 * lanes;
    for (auto* v : {&lane_ip_reach, &lane_oop_reach, &lane_oop_values, &lane_ip_values, &lane_work_a, &lane_work_b})
        if (v->size() < f) v->resize(f, 0.0f);
    for (auto* v : {&card_sums_a, &card_sums_b, &card_sums_c})
        if (v->size() < d) v->resize(d, 0.0);
}

namespace {

struct ThreadBatchState {
    BatchScratch scratch;
    bool scratch_borrowed = false;
    RiverSubtree subtree;
    bool subtree_borrowed = false;
};

ThreadBatchState& thread_state() {
    thread_local ThreadBatchState st;
    return st;
}

class SubtreeBorrow {
public:
    SubtreeBorrow() : st_(thread_state()) {
        if (st_.subtree_borrowed) norvik::panic("river subtree state borrowed twice on one thread");
        st_.subtree_borrowed = true;
    }
    ~SubtreeBorrow() {
        st_.subtree.clear();
        st_.subtree_borrowed = false;
    }
    SubtreeBorrow(const SubtreeBorrow&) = delete;
    SubtreeBorrow& operator=(const SubtreeBorrow&) = delete;
    RiverSubtree& operator*() { return st_.subtree; }

private:
    ThreadBatchState& st_;
};

[[noreturn]] void chance_in_subtree() {
    norvik::panic("internal error: entered unreachable code: river subtree must be chance-free");
}

// Pruning as the recursion applies it: skipped actions as bits.
std::uint64_t pruned_actions(const Solver& s, std::span<const float> sigma, std::size_t n, std::size_t hp) {
    if (!(s.prune_threshold > 0.0f && s.iteration > 29 && s.iteration % s.prune_interval != 0)) return 0;
    if (n > 64) norvik::panic("pruning supports at most 64 actions, node has {}", n);
    std::uint64_t skipped = 0;
    for (std::size_t a = 0; a < n; ++a) {
        float best = 0.0f;
        for (float x : sigma.subspan(a * hp, hp)) best = std::max(best, x);
        if (s.prune_threshold > best) skipped |= std::uint64_t(1) << a;
    }
    return skipped;
}

}  // namespace

BatchScratchBorrow::BatchScratchBorrow() {
    ThreadBatchState& st = thread_state();
    if (st.scratch_borrowed) norvik::panic("batch scratch borrowed twice on one thread");
    st.scratch_borrowed = true;
    s_ = &st.scratch;
}

BatchScratchBorrow::~BatchScratchBorrow() { thread_state().scratch_borrowed = false; }

void RiverSubtree::clear() {
    showdowns.clear();
    folds.clear();
    river_decision_states.clear();
    river_leaf_values.clear();
    order.clear();
    compat.clear();
    dead.clear();
    compat_uses.clear();
    fold_rows.clear();
    fold_taken.clear();
    reach_rows = 0;
    decision_cursor = leaf_cursor = 0;
    regret_window = {};
}

bool river_batch_applies(const Solver& solver) {
    // The batched step is the regular walk's river step: its results are the recursion's
    // bit for bit, and it saves a sixth of an iteration or more.
    const bool asked = solver.options.batch_river;
    if (!asked && solver.options.river_recursion) return false;
    if (solver.bucket_target == 0) return true;
    static std::atomic<bool> said{false};
    if (asked && !said.exchange(true))
        std::fprintf(stderr,
                     "[solver] CFR_BATCH_RIVER ignored: river-bucketed rows are actions x buckets; "
                     "river subtrees take the regular traversal\n");
    return false;
}

// ---------------------------------------------------------------------------------------
// Forward pass.

namespace {

void forward_into(const Solver& s, std::size_t node, std::span<const float> oop_reach, std::span<const float> ip_reach,
                  std::array<std::uint32_t, 2> ids, RiverSubtree& sub, Workspace& ws, const WalkMode* m) {
    const Node& nd = s.tree.nodes[node];
    if (is_showdown(nd)) {
        const std::uint32_t slot = std::uint32_t(sub.river_leaf_values.size());
        sub.river_leaf_values.push_back({node});
        sub.showdowns.push_back(
            {oop_reach, node, s.sd_index[node], nd.contributions, s.tree.pot_of(nd), ip_reach, slot, ids});
        return;
    }
    if (is_fold(nd)) {
        const std::uint32_t slot = std::uint32_t(sub.river_leaf_values.size());
        sub.river_leaf_values.push_back({node});
        sub.folds.push_back(
            {oop_reach, node, nd.contributions, s.tree.pot_of(nd), fold_winner(nd), ip_reach, slot, ids});
        return;
    }
    if (is_chance(nd)) chance_in_subtree();

    const Player p = decision_player(nd);
    const bool p_is_oop = p == Player::Oop;
    const std::size_t n = decision_action_count(nd);
    const std::size_t hp = s.hand_count(p);
    const std::size_t len = n * hp;
    if (s.regrets.row_len(node) != (n == 1 ? 0 : len))
        norvik::panic("regret row of node {} has {} entries, expected {}", node, s.regrets.row_len(node), len);

    // The state's slot is taken before the children so the backward pass finds it in pre-order.
    const std::size_t idx = sub.river_decision_states.size();
    sub.river_decision_states.push_back({});

    std::span<const float> reach_p = p_is_oop ? oop_reach : ip_reach;
    std::span<const float> reach_q = p_is_oop ? ip_reach : oop_reach;
    // A node of a player the walk does not value, on a line that player never reaches: the
    // strategy only scales a zero reach, so the recursion leaves its row unread (σ = 0).
    const bool pruning = s.prune_threshold > 0.0f && s.iteration > 29 && s.iteration % s.prune_interval != 0;
    const bool unvalued = m && !m->forms(p) && !pruning && n > 1;
    const bool idle = unvalued && lanes::all_zero(reach_p.data(), reach_p.size());
    // The backward pass reads σ only where it values the node's player; elsewhere σ only
    // scales the children's reaches, and the match leaves it unstored.
    const bool reaches_only = unvalued && !idle;
    std::span<float> sigma = reaches_only ? std::span<float>() : ws.floats(len);
    // Each action's child reach; the match forms them with σ where it runs.
    std::span<float> child_reach = ws.floats(len);
    bool reaches_formed = false;
    if (n == 1)
        std::fill(sigma.begin(), sigma.end(), 1.0f);  // a row-less single-action node
    else if (idle)
        std::fill(sigma.begin(), sigma.end(), 0.0f);
    else {
        sub.regret_window.advance(s.regrets, node);
        // A decoded 16-bit row is needed only for the match; the subtree keeps σ alone.
        WorkspaceScope decoded(ws);
        const std::span<const float> row = readable_row(s.regrets, node, len, ws);
        if (reaches_only)
            regret_match_reaches_only(row, hp, n, reach_p, child_reach);
        else
            regret_match_with_reaches(row, hp, n, reach_p, sigma, child_reach);
        reaches_formed = true;
    }
    const std::uint64_t skipped = pruned_actions(s, sigma, n, hp);
    const std::optional<FoldBesideShowdown> beside = fold_beside_showdown(s, node);

    for (std::size_t a = 0; a < n; ++a) {
        if (skipped >> a & 1) continue;
        const std::size_t fold_leaf = sub.folds.size();
        std::span<float> rc = child_reach.subspan(a * hp, hp);
        if (!reaches_formed) product_into(rc, reach_p, sigma.subspan(a * hp, hp));
        std::array<std::uint32_t, 2> child_ids = ids;
        child_ids[p_is_oop ? 0 : 1] = sub.reach_rows++;
        const std::size_t child = child_of(s.tree, node, nd, a);
        if (p_is_oop)
            forward_into(s, child, rc, reach_q, child_ids, sub, ws, m);
        else
            forward_into(s, child, reach_q, rc, child_ids, sub, ws, m);
        if (beside && a == beside->fold) sub.folds[fold_leaf].beside_board = beside->board;
    }
    sub.river_decision_states[idx] = {node, sigma, oop_reach, ip_reach, skipped};
}

}  // namespace

void forward_river_subtree(const Solver& s, std::size_t node, std::span<const float> oop_reach,
                           std::span<const float> ip_reach, RiverSubtree& sub, Workspace& ws, const WalkMode* mode) {
    const std::array<std::uint32_t, 2> ids{sub.reach_rows, sub.reach_rows + 1};
    sub.reach_rows += 2;
    forward_into(s, node, oop_reach, ip_reach, ids, sub, ws, mode);
}

// ---------------------------------------------------------------------------------------
// Leaf pass.

void showdown_chunk_values(const Solver& s, const ShowdownTable& table, std::size_t lanes,
                           std::span<const std::int32_t> pots, std::span<const std::array<std::int32_t, 2>> contributions,
                           BatchScratch& bs, std::span<float> oop_values, std::span<float> ip_values) {
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    if (oop_values.size() < no * lanes || ip_values.size() < ni * lanes)
        norvik::panic("showdown chunk: value rows shorter than hands x {} lanes", lanes);
    std::array<ShowdownCoefficients, 8> k_o{}, k_i{};
    for (std::size_t j = 0; j < lanes; ++j) {
        const float d = terminal_payout(pots[j], s.tree.rake_rate, s.tree.rake_cap);
        k_o[j] = showdown_coefficients(d, contributions[j][0]);
        k_i[j] = showdown_coefficients(d, contributions[j][1]);
    }
    std::fill_n(oop_values.begin(), no * lanes, 0.0f);
    std::fill_n(ip_values.begin(), ni * lanes, 0.0f);
    batch_showdown_values(lanes, table.oop, table.ip, std::span<const float>(bs.lane_ip_reach).first(ni * lanes),
                          s.ip_cards, s.oop_same, std::span(k_o).first(lanes), oop_values.first(no * lanes),
                          bs.card_sums_a, bs.card_sums_b, bs.card_sums_c);
    batch_showdown_values(lanes, table.ip, table.oop, std::span<const float>(bs.lane_oop_reach).first(no * lanes),
                          s.oop_cards, s.ip_same, std::span(k_i).first(lanes), ip_values.first(ni * lanes),
                          bs.card_sums_a, bs.card_sums_b, bs.card_sums_c);
}

void fold_chunk_values(const Solver& s, std::size_t lanes, std::span<const std::int32_t> pots,
                       std::span<const std::array<std::int32_t, 2>> contributions, std::span<const Player> winners,
                       BatchScratch& bs, std::span<float> oop_values, std::span<float> ip_values) {
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    if (oop_values.size() < no * lanes || ip_values.size() < ni * lanes)
        norvik::panic("fold chunk: value rows shorter than hands x {} lanes", lanes);
    std::array<float, 8> pay_o{}, pay_i{};
    for (std::size_t j = 0; j < lanes; ++j) {
        const float d = terminal_payout(pots[j], s.tree.rake_rate, s.tree.rake_cap);
        const auto& c = contributions[j];
        pay_o[j] = winners[j] == Player::Oop ? d - float(c[0]) : -float(c[0]);
        pay_i[j] = winners[j] == Player::Ip ? d - float(c[1]) : -float(c[1]);
    }
    batch_fold_values(lanes, s.oop_cards, s.oop_same, s.ip_cards,
                      std::span<const float>(bs.lane_ip_reach).first(ni * lanes), std::span<const float>(pay_o.data(), lanes),
                      oop_values.first(no * lanes), bs.card_sums_a);
    batch_fold_values(lanes, s.ip_cards, s.ip_same, s.oop_cards,
                      std::span<const float>(bs.lane_oop_reach).first(no * lanes), std::span<const float>(pay_i.data(), lanes),
                      ip_values.first(ni * lanes), bs.card_sums_b);
}

namespace {

void interleave(std::span<const float> src, std::vector<float>& dst, std::size_t lanes, std::size_t lane) {
    for (std::size_t h = 0; h < src.size(); ++h) dst[h * lanes + lane] = src[h];
}
// Points each leaf of a chunk at its lane of the chunk's value rows.
void store_chunk(RiverSubtree& sub, std::span<const std::uint32_t> slots, std::span<const float> oop_values,
                 std::span<const float> ip_values) {
    const std::uint32_t lanes = std::uint32_t(slots.size());
    for (std::uint32_t j = 0; j < lanes; ++j) {
        RiverLeafValue& lv = sub.river_leaf_values[slots[j]];
        lv.oop = oop_values.data();
        lv.ip = ip_values.data();
        lv.lanes = lanes;
        lv.lane = j;
    }
}

}  // namespace

void evaluate_river_leaves(const Solver& s, RiverSubtree& sub, Workspace& ws) {
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    BatchScratchBorrow bs;
    std::array<std::int32_t, 8> pots{};
    std::array<std::array<std::int32_t, 2>, 8> contrib{};
    std::array<Player, 8> winners{};
    std::array<std::uint32_t, 8> slots{};

    // Showdowns grouped by board, each group in visiting order.
    sub.order.resize(sub.showdowns.size());
    for (std::size_t i = 0; i < sub.order.size(); ++i) sub.order[i] = std::uint32_t(i);
    stable_sort_showdowns(sub.order.begin(), sub.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return sub.showdowns[a].board_index < sub.showdowns[b].board_index;
    });
    for (std::size_t g = 0; g < sub.order.size();) {
        const std::uint32_t board = sub.showdowns[sub.order[g]].board_index;
        if (board >= s.showdowns.size())
            norvik::panic("showdown board index {} beyond {} tables", board, s.showdowns.size());
        std::size_t lanes = 0;
        while (lanes < 8 && g + lanes < sub.order.size() && sub.showdowns[sub.order[g + lanes]].board_index == board)
            ++lanes;
        bs->grow(std::max(no, ni), lanes);
        for (std::size_t j = 0; j < lanes; ++j) {
            const RiverShowdownLeaf& leaf = sub.showdowns[sub.order[g + j]];
            pots[j] = leaf.pot, contrib[j] = leaf.contributions, slots[j] = leaf.slot;
            interleave(leaf.ip_reach, bs->lane_ip_reach, lanes, j);
            interleave(leaf.oop_reach, bs->lane_oop_reach, lanes, j);
        }
        std::span<float> vo = ws.floats(no * lanes), vi = ws.floats(ni * lanes);
        showdown_chunk_values(s, s.showdowns[board], lanes, std::span(pots).first(lanes),
                              std::span(contrib).first(lanes), *bs, vo, vi);
        store_chunk(sub, std::span(slots).first(lanes), vo, vi);
        g += lanes;
    }

    for (std::size_t g = 0; g < sub.folds.size(); g += 8) {
        const std::size_t lanes = std::min<std::size_t>(8, sub.folds.size() - g);
        bs->grow(std::max(no, ni), lanes);
        for (std::size_t j = 0; j < lanes; ++j) {
            const RiverFoldLeaf& leaf = sub.folds[g + j];
            pots[j] = leaf.pot, contrib[j] = leaf.contributions, winners[j] = leaf.winner, slots[j] = leaf.slot;
            interleave(leaf.ip_reach, bs->lane_ip_reach, lanes, j);
            interleave(leaf.oop_reach, bs->lane_oop_reach, lanes, j);
        }
        std::span<float> vo = ws.floats(no * lanes), vi = ws.floats(ni * lanes);
        fold_chunk_values(s, lanes, std::span(pots).first(lanes), std::span(contrib).first(lanes),
                          std::span(winners).first(lanes), *bs, vo, vi);
        for (std::size_t j = 0; j < lanes; ++j) {
            const RiverFoldLeaf& leaf = sub.folds[g + j];
            if (leaf.beside_board == kNoBoard) continue;
            const bool f_oop = leaf.winner == Player::Ip;
            WorkspaceScope row_scope(ws);
            std::span<float> row = ws.floats(f_oop ? no : ni);
            const std::span<const float> winner_reach = f_oop ? leaf.ip_reach : leaf.oop_reach;
            folder_values_beside_showdown(s, leaf.beside_board, leaf.node, winner_reach, row);
            std::span<float> dst = f_oop ? vo : vi;
            for (std::size_t h = 0; h < row.size(); ++h) dst[h * lanes + j] = row[h];
        }
        store_chunk(sub, std::span(slots).first(lanes), vo, vi);
    }
}

void evaluate_river_leaves_for(const Solver& s, RiverSubtree& sub, Workspace& ws, Player traverser) {
    const bool t_oop = traverser == Player::Oop;
    const std::size_t ti = t_oop ? 0 : 1, qi = 1 - ti;
    const std::span<const HandCards> own_cards = t_oop ? std::span<const HandCards>(s.oop_cards) : s.ip_cards;
    const std::span<const HandCards> opp_cards = t_oop ? std::span<const HandCards>(s.ip_cards) : s.oop_cards;
    const std::span<const std::uint16_t> own_same = t_oop ? std::span<const std::uint16_t>(s.oop_same) : s.ip_same;
    const CardSumOrder opp_order = s.sum_order(other(traverser));
    const std::size_t hp = own_cards.size(), hq = opp_cards.size();
    sub.compat.assign(sub.reach_rows, nullptr);
    sub.dead.assign(sub.reach_rows, 0);
    // Every fold row and showdown lane of the subtree reads the same hand rows: scanned once.
    const std::optional<CheckedHandRows> checked_rows = CheckedHandRows::check(own_cards, own_same, hq);
    const CheckedHandRows* checked = checked_rows ? &*checked_rows : nullptr;

    const auto opp_reach_of = [&](const auto& leaf) { return qi == 0 ? leaf.oop_reach : leaf.ip_reach; };
    // A line the opponent never plays: every compatible reach is +0.
    const auto is_dead = [&](std::uint32_t id, std::span<const float> r) {
        if (id >= sub.dead.size()) norvik::panic("river leaf names reach row {} of {}", id, sub.dead.size());
        if (sub.dead[id] == 0)
            sub.dead[id] = lanes::all_zero(r.data(), r.size()) ? 1 : 2;
        return sub.dead[id] == 1;
    };
    const auto compat_of = [&](std::uint32_t id, std::span<const float> r) {
        if (!sub.compat[id]) {
            // The fold kernel at a payoff of 1 gives the compatible reach itself (1 × x is x).
            std::span<float> row = ws.floats(hp);
            fold_player_values(own_cards, own_same, opp_cards, r, 1.0f, row, opp_order, checked);
            sub.compat[id] = row.data();
        }
        return sub.compat[id];
    };
    const auto set_value = [&](std::uint32_t slot, const float* row, std::uint32_t lanes) {
        RiverLeafValue& lv = sub.river_leaf_values[slot];
        (t_oop ? lv.oop : lv.ip) = row;
        (t_oop ? lv.ip : lv.oop) = nullptr;
        lv.lanes = lanes;
        lv.lane = 0;
    };
    const auto constant = [&](std::uint32_t slot, float v) {
        std::span<float> one = ws.floats(1);
        one[0] = v;
        set_value(slot, one.data(), 0);
    };

    // A fold not beside a showdown reads the compatible reach of its opponent's row. Read by
    // one fold only, the row is formed at that fold's payoff at once (payoff × (1 × x) is
    // payoff × x), without the row at a payoff of 1 and its scaled copy.
    const auto beside_showdown = [&](const RiverFoldLeaf& leaf) {
        return leaf.beside_board != kNoBoard && std::size_t(leaf.winner) != ti;
    };
    sub.compat_uses.assign(sub.reach_rows, 0);
    for (const RiverFoldLeaf& leaf : sub.folds) {
        const std::uint32_t id = leaf.reach_ids[qi];
        if (id >= sub.compat_uses.size())
            norvik::panic("river leaf names reach row {} of {}", id, sub.compat_uses.size());
        if (!beside_showdown(leaf) && sub.compat_uses[id] < 2) ++sub.compat_uses[id];
    }
    // Per fold: its values where a showdown chunk's own pass formed them.
    sub.fold_rows.assign(sub.folds.size(), nullptr);
    sub.fold_taken.assign(sub.folds.size(), 0);
    const auto fold_payoff_of = [&](const RiverFoldLeaf& leaf) {
        const float d = terminal_payout(leaf.pot, s.tree.rake_rate, s.tree.rake_cap);
        const float c = float(leaf.contributions[ti]);
        return std::size_t(leaf.winner) == ti ? d - c : -c;
    };

    // Live showdowns grouped by board, each group in visiting order.
    sub.order.clear();
    for (std::size_t i = 0; i < sub.showdowns.size(); ++i) {
        const RiverShowdownLeaf& leaf = sub.showdowns[i];
        if (is_dead(leaf.reach_ids[qi], opp_reach_of(leaf)))
            constant(leaf.slot, 0.0f);
        else
            sub.order.push_back(std::uint32_t(i));
    }
    stable_sort_showdowns(sub.order.begin(), sub.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return sub.showdowns[a].board_index < sub.showdowns[b].board_index;
    });
    constexpr std::size_t L = 8;
    // Only a board without a sweep plan takes the interleaved rows and the batch scratch.
    std::span<float> reach_lanes;
    std::optional<BatchScratchBorrow> bs;
    std::array<ShowdownCoefficients, L> k{};
    for (std::size_t g = 0; g < sub.order.size();) {
        const std::uint32_t board = sub.showdowns[sub.order[g]].board_index;
        if (board >= s.showdowns.size())
            norvik::panic("showdown board index {} beyond {} tables", board, s.showdowns.size());
        const ShowdownTable& table = s.showdowns[board];
        std::size_t lanes = 0;
        while (lanes < L && g + lanes < sub.order.size() && sub.showdowns[sub.order[g + lanes]].board_index == board)
            ++lanes;
        if (const ShowdownSweeps* plans = showdown_sweeps(s, board)) {
            // The runout's sweep plan serves the whole chunk; each showdown gets a row of its own.
            std::array<const float*, kPlanLanes> rows{};
            for (std::size_t j = 0; j < lanes; ++j) {
                const RiverShowdownLeaf& leaf = sub.showdowns[sub.order[g + j]];
                rows[j] = opp_reach_of(leaf).data();
                k[j] = showdown_coefficients(terminal_payout(leaf.pot, s.tree.rake_rate, s.tree.rake_cap),
                                             leaf.contributions[ti]);
            }
            // The chunk's own pass also values folds at its lanes' reaches: the traverser's
            // fold beside each showdown, and in the lanes the kernel's rows leave free (it
            // works on four or eight) the opponent's folds on this board, whose showdown
            // values are not read (coefficients 0). That spares each fold its own pass over
            // the opponent's reach and one over the traverser's hands.
            LaneFoldRows lf;
            std::array<std::uint32_t, kPlanLanes> lane_fold{};
            const auto take = [&](std::size_t j, std::size_t f) {
                lf.lanes |= 1u << j;
                lf.payoff[j] = fold_payoff_of(sub.folds[f]);
                lane_fold[j] = std::uint32_t(f);
                sub.fold_taken[f] = 1;
            };
            for (std::size_t j = 0; j < lanes; ++j) {
                const std::uint32_t id = sub.showdowns[sub.order[g + j]].reach_ids[qi];
                for (std::size_t f = 0; f < sub.folds.size(); ++f) {
                    const RiverFoldLeaf& leaf = sub.folds[f];
                    if (!sub.fold_taken[f] && leaf.beside_board == board && std::size_t(leaf.winner) != ti &&
                        leaf.reach_ids[qi] == id) {
                        take(j, f);
                        break;
                    }
                }
            }
            // An opponent's fold takes its card sums from the sweep: f64 sums in list order,
            // where the gathered kernel adds in hand order, so as floats they agree unless a
            // sum lies within a few f64 units of a float's rounding point.
            std::size_t all_lanes = lanes;
            for (std::size_t f = 0; f < sub.folds.size() && all_lanes < (lanes <= 4 ? 4u : kPlanLanes); ++f) {
                const RiverFoldLeaf& leaf = sub.folds[f];
                if (sub.fold_taken[f] || leaf.beside_board != board || std::size_t(leaf.winner) != ti) continue;
                const std::uint32_t id = leaf.reach_ids[qi];
                if (sub.compat_uses[id] != 1 || is_dead(id, opp_reach_of(leaf))) continue;
                rows[all_lanes] = opp_reach_of(leaf).data();
                k[all_lanes] = ShowdownCoefficients{0.0, 0.0};
                take(all_lanes++, f);
            }
            std::span<float> values = ws.floats(hp * all_lanes);
            if (lf.lanes) {
                lf.own_cards = own_cards;
                lf.out = ws.floats(hp * all_lanes);
            }
            showdown_lanes_for(s, *plans, board, traverser, std::span<const float* const>(rows.data(), all_lanes),
                               std::span(k).first(all_lanes), values, ws, checked, lf.lanes ? &lf : nullptr);
            for (std::size_t j = 0; j < all_lanes; ++j)
                if (lf.lanes >> j & 1) sub.fold_rows[lane_fold[j]] = lf.out.data() + j * hp;
            for (std::size_t j = 0; j < lanes; ++j) {
                const RiverShowdownLeaf& leaf = sub.showdowns[sub.order[g + j]];
                RiverLeafValue& lv = sub.river_leaf_values[leaf.slot];
                (t_oop ? lv.oop : lv.ip) = values.data() + j * hp;
                (t_oop ? lv.ip : lv.oop) = nullptr;
                lv.lanes = 1;
                lv.lane = 0;
            }
            g += lanes;
            continue;
        }
        if (!bs) {
            bs.emplace();
            (*bs)->grow(0, L);
            reach_lanes = ws.floats(hq * L);
        }
        for (std::size_t j = 0; j < lanes; ++j) {
            const RiverShowdownLeaf& leaf = sub.showdowns[sub.order[g + j]];
            const std::span<const float> r = opp_reach_of(leaf);
            for (std::size_t o = 0; o < hq; ++o) reach_lanes[o * lanes + j] = r[o];
            k[j] = showdown_coefficients(terminal_payout(leaf.pot, s.tree.rake_rate, s.tree.rake_cap),
                                         leaf.contributions[ti]);
        }
        std::span<float> values = ws.zeros(hp * lanes);
        batch_showdown_values(lanes, t_oop ? table.oop : table.ip, t_oop ? table.ip : table.oop,
                              reach_lanes.first(hq * lanes), opp_cards, own_same, std::span(k).first(lanes), values,
                              (*bs)->card_sums_a, (*bs)->card_sums_b, (*bs)->card_sums_c);
        for (std::size_t j = 0; j < lanes; ++j) {
            RiverLeafValue& lv = sub.river_leaf_values[sub.showdowns[sub.order[g + j]].slot];
            (t_oop ? lv.oop : lv.ip) = values.data();
            (t_oop ? lv.ip : lv.oop) = nullptr;
            lv.lanes = std::uint32_t(lanes);
            lv.lane = std::uint32_t(j);
        }
        g += lanes;
    }

    for (std::size_t f = 0; f < sub.folds.size(); ++f) {
        const RiverFoldLeaf& leaf = sub.folds[f];
        const std::span<const float> r = opp_reach_of(leaf);
        const float payoff = fold_payoff_of(leaf);
        if (is_dead(leaf.reach_ids[qi], r)) {
            constant(leaf.slot, payoff * 0.0f);
            continue;
        }
        if (const float* formed = sub.fold_rows[f]) {
            set_value(leaf.slot, formed, 1);
            continue;
        }
        std::span<float> row = ws.floats(hp);
        if (beside_showdown(leaf))
            folder_values_beside_showdown(s, leaf.beside_board, leaf.node, r, row);  // a board without a plan
        else if (sub.compat_uses[leaf.reach_ids[qi]] == 1)
            fold_player_values(own_cards, own_same, opp_cards, r, payoff, row, opp_order, checked);
        else
            lanes::scaled_copy(row.data(), compat_of(leaf.reach_ids[qi], r), payoff, hp);
        set_value(leaf.slot, row.data(), 1);
    }
}

// ---------------------------------------------------------------------------------------
// Backward pass.

namespace {

// The next leaf's cached values, which must be node `node`'s for every player the walk values.
const RiverLeafValue& take_leaf(RiverSubtree& sub, std::size_t node, const WalkMode& m) {
    if (sub.leaf_cursor >= sub.river_leaf_values.size() || sub.river_leaf_values[sub.leaf_cursor].node != node ||
        (sub.river_leaf_values[sub.leaf_cursor].oop == nullptr && m.forms(Player::Oop)) ||
        (sub.river_leaf_values[sub.leaf_cursor].ip == nullptr && m.forms(Player::Ip)))
        norvik::panic("river leaf value must be batch-cached");
    return sub.river_leaf_values[sub.leaf_cursor++];
}

// A leaf's values of player `who`: its own row when it holds one per hand, read in place;
// otherwise written into `out` (lane `lane` of `lanes` interleaved rows, one value for every
// hand with 0 lanes, zeros with none).
const float* leaf_row(const RiverLeafValue& lv, Player who, std::span<float> out) {
    const float* v = who == Player::Oop ? lv.oop : lv.ip;
    if (v && lv.lanes == 1) return v;
    if (v && lv.lanes == 0)
        std::fill(out.begin(), out.end(), v[0]);
    else if (v)
        for (std::size_t h = 0; h < out.size(); ++h) out[h] = v[h * lv.lanes + lv.lane];
    else
        std::fill(out.begin(), out.end(), 0.0f);
    return out.data();
}

// The backward pass proper: rows of a player the walk does not value are left as they are
// (nothing in the subtree reads them), and backward_river_subtree zeroes them once.
void backward_river_rows(Solver& s, std::size_t node, RiverSubtree& sub, std::span<float> oop_out,
                         std::span<float> ip_out, Workspace& ws, const WalkMode& m) {
    const Node& nd = s.tree.nodes[node];
    if (is_showdown(nd) || is_fold(nd)) {
        const RiverLeafValue& lv = take_leaf(sub, node, m);
        for (const Player who : {Player::Oop, Player::Ip}) {
            if (!m.forms(who)) continue;
            const std::span<float> out = who == Player::Oop ? oop_out : ip_out;
            if (const float* v = leaf_row(lv, who, out); v != out.data()) std::copy_n(v, out.size(), out.begin());
        }
        return;
    }
    if (is_chance(nd)) chance_in_subtree();
    if (sub.decision_cursor >= sub.river_decision_states.size() ||
        sub.river_decision_states[sub.decision_cursor].node != node)
        norvik::panic("river decision state must be forward-stashed");
    const RiverDecisionState st = sub.river_decision_states[sub.decision_cursor++];

    const Player p = decision_player(nd);
    const bool p_is_oop = p == Player::Oop;
    const std::size_t n = decision_action_count(nd);
    const std::size_t hp = s.hand_count(p), hq = s.hand_count(other(p));
    const std::size_t len = n * hp;
    std::span<float> out_p = p_is_oop ? oop_out : ip_out;
    std::span<float> out_q = p_is_oop ? ip_out : oop_out;

    WorkspaceScope scope(ws);
    std::span<float> child_p = ws.floats(n * hp);
    std::span<float> child_q = ws.floats(hq);
    const bool need_p = m.forms(p), need_q = m.forms(other(p));
    // A leaf child's rows are read where the leaf pass left them, not copied: the first
    // kInPlace actions keep a pointer to each for the regret update.
    constexpr std::size_t kInPlace = 16;
    const float* in_place[kInPlace];
    // Under the plain DCFR rule the node's values, regrets and strategy sums are formed in
    // one pass after its children (lanes::dcfr_node), not action by action.
    const bool one_pass = need_p && n > 1 && n <= kInPlace && m.updates(p) && !s.dcfr_plus && !s.cfr_plus;
    // The sums row waits in the second-level cache (asked for before the leaf pass), and each
    // block of the one pass waited on it there; asked into the first level now, the children's
    // work covers that wait.
    if (one_pass && !s.warmup)
        prefetch_rows_for_read(s.strategy_sum, node, node + 1, std::numeric_limits<std::size_t>::max());
    if (need_p && !one_pass) std::fill(out_p.begin(), out_p.end(), 0.0f);
    if (need_q) std::fill(out_q.begin(), out_q.end(), 0.0f);
    for (std::size_t a = 0; a < n; ++a) {
        std::span<float> cp = child_p.subspan(a * hp, hp);
        const float* vp = cp.data();
        const float* vq = child_q.data();
        if (st.skipped >> a & 1) {
            if (need_p) std::fill(cp.begin(), cp.end(), 0.0f);
            if (need_q) std::fill(child_q.begin(), child_q.end(), 0.0f);
        } else if (const std::size_t child = child_of(s.tree, node, nd, a);
                   is_showdown(s.tree.nodes[child]) || is_fold(s.tree.nodes[child])) {
            const RiverLeafValue& lv = take_leaf(sub, child, m);
            if (need_p) vp = leaf_row(lv, p, cp);
            if (need_q) vq = leaf_row(lv, other(p), child_q);
            if (a >= kInPlace && vp != cp.data()) std::copy_n(vp, hp, cp.begin()), vp = cp.data();
        } else if (p_is_oop)
            backward_river_rows(s, child, sub, cp, child_q, ws, m);
        else
            backward_river_rows(s, child, sub, child_q, cp, ws, m);
        if (a < kInPlace) in_place[a] = vp;
        if (need_p && !one_pass)
            accumulate_weighted(out_p, st.strategy.subspan(a * hp, hp), std::span<const float>(vp, hp));
        if (need_q) accumulate(out_q, std::span<const float>(vq, hq));
    }

    if (n == 1 || !m.updates(p)) return;
    if (s.regrets.kind() == StoreKind::U8 || s.strategy_sum.kind() == StoreKind::U8)
        norvik::panic("RegretStore::U8 is display/export-only and cannot be stepped");
    if (!s.warmup && s.strategy_sum.row_len(node) != len)
        norvik::panic("strategy row of node {} has {} entries, expected {}", node, s.strategy_sum.row_len(node), len);
    if (one_pass) {
        const std::span<const float> q = p_is_oop ? st.oop_reach : st.ip_reach;
        with_editable_row(s.regrets, node, len, ws, [&](float* regrets) {
            const auto run = [&](float* sums) {
                lanes::dcfr_node(st.strategy.data(), in_place, regrets, sums, q.data(), out_p.data(), hp, n,
                                 s.pos_discount, s.neg_discount, s.strategy_weight);
            };
            if (s.warmup)
                run(nullptr);
            else
                with_editable_row(s.strategy_sum, node, len, ws, run);
        });
        return;
    }

    with_editable_row(s.regrets, node, len, ws, [&](float* regrets) {
        for (std::size_t a = 0; a < n; ++a)
            update_regret_row(s, std::span<float>(regrets + a * hp, hp),
                              std::span<const float>(a < kInPlace ? in_place[a] : child_p.data() + a * hp, hp), out_p);
    });

    if (s.warmup) return;
    std::span<const float> q = p_is_oop ? st.oop_reach : st.ip_reach;
    with_editable_row(s.strategy_sum, node, len, ws, [&](float* sums) {
        for (std::size_t a = 0; a < n; ++a)
            strategy_sum_row(std::span<float>(sums + a * hp, hp), q, st.strategy.subspan(a * hp, hp),
                             s.strategy_weight);
    });
}

}  // namespace

void backward_river_subtree(Solver& s, std::size_t node, RiverSubtree& sub, std::span<float> oop_out,
                            std::span<float> ip_out, Workspace& ws, const WalkMode& m) {
    backward_river_rows(s, node, sub, oop_out, ip_out, ws, m);
    // A player the walk does not value gets zeros, as the recursion's terminals give.
    if (!m.forms(Player::Oop)) std::fill(oop_out.begin(), oop_out.end(), 0.0f);
    if (!m.forms(Player::Ip)) std::fill(ip_out.begin(), ip_out.end(), 0.0f);
}

// ---------------------------------------------------------------------------------------
// The step.

namespace {

// Asks for the strategy-sum rows the backward pass will update, so their misses overlap the
// leaf pass instead of stalling the update.
void prefetch_strategy_rows(const Solver& s, const RiverSubtree& sub, const WalkMode& m) {
    if (!m.writes || s.warmup) return;
    for (const RiverDecisionState& st : sub.river_decision_states) {
        const Node& nd = s.tree.nodes[st.node];
        if (nd.child_count >= 2 && m.updates(decision_player(nd))) prefetch_row_for_update(s.strategy_sum, st.node);
    }
}

}  // namespace

void river_batched_step_into(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                             std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out,
                             Workspace& ws, const WalkMode& mode) {
    if (oop_reach.size() != solver.oop.size() || ip_reach.size() != solver.ip.size() ||
        oop_out.size() != solver.oop.size() || ip_out.size() != solver.ip.size())
        norvik::panic("river step: vectors do not match {} and {} hands", solver.oop.size(), solver.ip.size());
    WorkspaceScope scope(ws);
    SubtreeBorrow sub;
    // The forward pass matches the subtree's rows in pre-order, which is their order in the
    // store: asked for a window ahead, their misses overlap instead of coming a row at a time.
    (*sub).regret_window.start(solver.regrets, node, subtree_end(solver.tree, node));
    forward_river_subtree(solver, node, oop_reach, ip_reach, *sub, ws, &mode);
    prefetch_strategy_rows(solver, *sub, mode);
    if (mode.traverser_values_only && mode.traverser < 2)
        evaluate_river_leaves_for(solver, *sub, ws, Player(mode.traverser));
    else
        evaluate_river_leaves(solver, *sub, ws);
    backward_river_subtree(solver, node, *sub, oop_out, ip_out, ws, mode);
}

ValuePair river_batched_step(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                             std::span<const float> ip_reach, const WalkMode& mode) {
    ValuePair out{std::vector<float>(solver.oop.size()), std::vector<float>(solver.ip.size())};
    auto ws = workspace_pool().acquire();
    river_batched_step_into(solver, node, oop_reach, ip_reach, out.oop, out.ip, *ws, mode);
    return out;
}

ValuePair river_batched_step(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                             std::span<const float> ip_reach) {
    return river_batched_step(solver, node, oop_reach, ip_reach, update_walk(solver));
}

}  // namespace gto
