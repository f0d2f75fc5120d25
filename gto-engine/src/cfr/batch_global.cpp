/*
 * Computes terminal values in bulk ahead of a tree walk. A recursive pass multiplies reaches by
 * the current strategy and leaves them in the terminal rows; two flat passes then gather up to
 * eight rows into interleaved lanes, run a kernel over them and write the values back over the
 * same rows. A row therefore holds reaches first and values later, so the forward pass must finish
 * before the batch passes start, and each of those runs once per forward pass.
 */
#include "gto-engine/src/cfr/batch_global.h"

#include "common/result.h"
#include "gto-engine/src/cfr/batch_river.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/cfr/row_update.h"
#include "gto-engine/src/cfr/terminal.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

namespace gto {

using namespace tree_view;

namespace {

void copy_into(std::span<const float> src, std::span<float> dst, std::size_t node) {
    if (src.size() != dst.size())
        norvik::panic("batch row of node {} has {} entries for a vector of {}", node, dst.size(), src.size());
    std::copy(src.begin(), src.end(), dst.begin());
}

// Recurses to the terminals below the node, reading regrets but changing only the terminal rows.
// No action is skipped here, even one whose strategy is zero throughout, so the terminals under it
// receive fresh reaches instead of keeping values from an earlier iteration.
void forward(Solver& s, std::size_t node, std::span<const float> oop_reach, std::span<const float> ip_reach,
             Workspace& ws) {
    const Node& nd = s.tree.nodes[node];
    if (is_showdown(nd) || is_fold(nd)) {
        auto& store = is_showdown(nd) ? s.sd_values : s.fold_values;
        copy_into(oop_reach, store[0].row_span(node), node);
        copy_into(ip_reach, store[1].row_span(node), node);
        return;
    }
    if (is_chance(nd)) {
        const ChanceClasses& ch = chance_view(s.tree, nd);
        const std::size_t k_count = ch.cards.size();
        if (ch.weights.size() < k_count || ch.classes.size() < k_count || nd.child_count < k_count)
            norvik::panic("chance node {} lacks weights, classes or children for its {} classes", node, k_count);
        const std::size_t no = s.oop.size(), ni = s.ip.size();
        // Classes may run at the same time, so each takes its reach buffers from the workspace
        // handed to its task, not from the caller's ws. They lead to different children, so their
        // tasks write different terminal rows.
        for_each_class_parallel(k_count, [&](std::size_t k, Workspace& cws) {
            std::span<float> ro = cws.floats(no), ri = cws.floats(ni);
            class_child_reaches(s, ch, k, oop_reach, ip_reach, ro, ri);
            forward(s, child_of(s.tree, node, nd, k), ro, ri, cws);
        });
        return;
    }
    const Player p = decision_player(nd);
    const bool p_is_oop = p == Player::Oop;
    const std::size_t n = decision_action_count(nd);
    const std::size_t hp = s.hand_count(p);
    const std::size_t len = n * hp;
    // A row holds one regret per action and hand, 600 for 3 actions and 200 hands, and is empty at
    // a single-action node. Rows sized by river buckets do not have this layout, which is why
    // level_batched_applies turns them down.
    if (s.regrets.row_len(node) != (n == 1 ? 0 : len))
        norvik::panic("regret row of node {} has {} entries, expected {}", node, s.regrets.row_len(node), len);
    WorkspaceScope scope(ws);
    // Laid out action by action: with 200 hands, the strategy of action 2 starts at entry 400.
    std::span<float> sigma = ws.floats(len);
    if (n == 1)
        std::fill(sigma.begin(), sigma.end(), 1.0f);  // a row-less single-action node
    else
        regret_match(readable_row(s.regrets, node, len, ws), hp, n, sigma);
    std::span<const float> reach_p = p_is_oop ? oop_reach : ip_reach;
    std::span<const float> reach_q = p_is_oop ? ip_reach : oop_reach;
    // One buffer serves all the actions in turn: the recursion into a child has returned, and its
    // terminals have copied their reaches, before the next action overwrites it. Only the acting
    // player's reach is scaled; the other player's passes down unchanged.
    std::span<float> rc = ws.floats(hp);
    for (std::size_t a = 0; a < n; ++a) {
        product_into(rc, reach_p, sigma.subspan(a * hp, hp));
        const std::size_t child = child_of(s.tree, node, nd, a);
        if (p_is_oop)
            forward(s, child, rc, reach_q, ws);
        else
            forward(s, child, reach_q, rc, ws);
    }
}

// Lanes of one hand lie side by side: with 3 lanes, hand 2 of lane 1 goes to entry 2 * 3 + 1 = 7.
// The destination must already hold src.size() * lanes entries, which the scratch's grow provides.
void interleave(std::span<const float> src, std::vector<float>& dst, std::size_t lanes, std::size_t lane) {
    for (std::size_t h = 0; h < src.size(); ++h) dst[h * lanes + lane] = src[h];
}
// The hand count comes from dst, because the scratch never shrinks and src may be longer than this
// batch needs.
void deinterleave(const std::vector<float>& src, std::span<float> dst, std::size_t lanes, std::size_t lane) {
    for (std::size_t h = 0; h < dst.size(); ++h) dst[h] = src[h * lanes + lane];
}

// Eight is the size of the per-lane arrays in TerminalLanes. The node range is checked here
// because the batch's nodes index the tree directly afterwards.
void check_batch(const std::vector<std::uint32_t>& batch, const Solver& s) {
    if (batch.empty() || batch.size() > 8) norvik::panic("terminal batch of {} nodes", batch.size());
    for (std::uint32_t node : batch)
        if (node >= s.tree.nodes.size()) norvik::panic("node {} out of range ({} nodes)", node, s.tree.nodes.size());
}

// Runs body(batch) for every batch as a parallel loop, one batch per task at the finest.
template <typename Body>
void for_each_batch(const std::vector<std::vector<std::uint32_t>>& batches, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batches.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t b = r.begin(); b != r.end(); ++b) body(batches[b]);
                      });
}

}  // namespace

void run_global_batch_iteration(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                                std::span<const float> ip_reach) {
    if (node >= solver.tree.nodes.size())
        norvik::panic("node {} out of range ({} nodes)", node, solver.tree.nodes.size());
    if (oop_reach.size() != solver.oop.size() || ip_reach.size() != solver.ip.size())
        norvik::panic("reach vectors of {} and {} entries for {} and {} hands", oop_reach.size(), ip_reach.size(),
                      solver.oop.size(), solver.ip.size());
    auto ws = workspace_pool().acquire();
    forward(solver, node, oop_reach, ip_reach, *ws);
}

// One batch's per-lane terminal facts.
struct TerminalLanes {
    std::array<std::int32_t, 8> pots{};
    std::array<std::array<std::int32_t, 2>, 8> contrib{};
    // Filled by the fold pass alone; showdown batches leave the defaults and do not read them.
    std::array<Player, 8> winners{};
};

// Runs every batch of one terminal kind: each lane's reaches are gathered from `values`
// (the pass's per-node reach rows), `check(nd, t, j)` vets lane j's node and records what only
// its kind needs, `compute(batch, t, bs)` forms the lane values, which go back into `values`.
template <typename Check, typename Compute>
void run_terminal_batches(std::array<ConcurrentRegrets, 2>& values, const Solver& s,
                          const std::vector<std::vector<std::uint32_t>>& batches, std::size_t oop_hands,
                          std::size_t ip_hands, const Check& check, const Compute& compute) {
    for_each_batch(batches, [&](const std::vector<std::uint32_t>& batch) {
        check_batch(batch, s);
        const std::size_t lanes = batch.size();
        // The scratch belongs to the thread, and a second borrow on the same thread panics. So
        // compute must use the bs it is given, and must not start nested parallel work that could
        // bring another batch onto this thread.
        BatchScratchBorrow bs;
        bs->grow(std::max(std::max(oop_hands, ip_hands), lanes), lanes);
        TerminalLanes t;
        for (std::size_t j = 0; j < lanes; ++j) {
            const Node& nd = s.tree.nodes[batch[j]];
            // The kind is checked before the rows are read, so a node in the wrong list panics
            // instead of being valued from the other kind's store.
            check(nd, t, j);
            t.pots[j] = s.tree.pot_of(nd), t.contrib[j] = nd.contributions;
            interleave(values[1].row_span(batch[j]), bs->lane_ip_reach, lanes, j);
            interleave(values[0].row_span(batch[j]), bs->lane_oop_reach, lanes, j);
        }
        compute(batch, t, *bs);
        // The values replace the reaches they came from. A node listed in two batches would have
        // its values read as reaches the second time, so each terminal may appear only once.
        for (std::size_t j = 0; j < lanes; ++j) {
            deinterleave(bs->lane_oop_values, values[0].row_span(batch[j]), lanes, j);
            deinterleave(bs->lane_ip_values, values[1].row_span(batch[j]), lanes, j);
        }
    });
}

void run_showdown_batches(Solver& solver, const std::vector<std::vector<std::uint32_t>>& batches,
                          std::size_t oop_hands, std::size_t ip_hands) {
    const Solver& s = solver;
    run_terminal_batches(
        solver.sd_values, s, batches, oop_hands, ip_hands,
        [](const Node& nd, TerminalLanes&, std::size_t) {
            if (!is_showdown(nd)) norvik::panic("internal error: entered unreachable code");
        },
        [&](const std::vector<std::uint32_t>& batch, TerminalLanes& t, BatchScratch& bs) {
            const std::size_t lanes = batch.size();
            // The first node's board picks the table for every lane, so a batch must hold
            // showdowns of a single board.
            const std::uint32_t board = s.sd_index[batch[0]];
            if (board >= s.showdowns.size())
                norvik::panic("showdown board index {} beyond {} tables", board, s.showdowns.size());
            showdown_chunk_values(s, s.showdowns[board], lanes, std::span(t.pots).first(lanes),
                                  std::span(t.contrib).first(lanes), bs, bs.lane_oop_values, bs.lane_ip_values);
        });
}

namespace {

// Per fold node, the board of the showdown beside it (fold_beside_showdown), else kNoBoard.
std::vector<std::uint32_t> folds_beside_showdowns(const Solver& s) {
    std::vector<std::uint32_t> board(s.tree.nodes.size(), kNoBoard);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, s.tree.nodes.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          // The result is stored under the fold child found, not under the node
                          // being examined. A fold has one parent in the tree, so parallel tasks
                          // write different entries.
                          for (std::size_t node = r.begin(); node != r.end(); ++node)
                              if (const auto fb = fold_beside_showdown(s, node)) board[fb->fold_node] = fb->board;
                      });
    return board;
}

}  // namespace

void run_fold_batches(Solver& solver, const std::vector<std::vector<std::uint32_t>>& batches,
                      std::size_t oop_hands, std::size_t ip_hands) {
    const Solver& s = solver;
    // Built once before the batches start; the tasks then only read it.
    const std::vector<std::uint32_t> beside = folds_beside_showdowns(s);
    run_terminal_batches(
        solver.fold_values, s, batches, oop_hands, ip_hands,
        [](const Node& nd, TerminalLanes& t, std::size_t j) {
            if (!is_fold(nd)) norvik::panic("internal error: entered unreachable code");
            t.winners[j] = fold_winner(nd);
        },
        [&](const std::vector<std::uint32_t>& batch, TerminalLanes& t, BatchScratch& bs) {
            const std::size_t lanes = batch.size();
            fold_chunk_values(s, lanes, std::span(t.pots).first(lanes), std::span(t.contrib).first(lanes),
                              std::span(t.winners).first(lanes), bs, bs.lane_oop_values, bs.lane_ip_values);
            // The folding player's values at a fold beside a showdown come from its lists, as on
            // every walk.
            for (std::size_t j = 0; j < lanes; ++j) {
                const std::uint32_t board = beside[batch[j]];
                if (board == kNoBoard) continue;
                // The folder is the player who did not win. If IP wins, the reach is IP's, v has
                // one entry per OOP hand, and the result replaces this lane of the OOP values that
                // fold_chunk_values has just written; the winner's values stay.
                const bool f_oop = t.winners[j] == Player::Ip;
                std::vector<float> reach(f_oop ? s.ip.size() : s.oop.size()), v(f_oop ? s.oop.size() : s.ip.size());
                deinterleave(f_oop ? bs.lane_ip_reach : bs.lane_oop_reach, reach, lanes, j);
                folder_values_beside_showdown(s, board, batch[j], reach, v);
                interleave(v, f_oop ? bs.lane_oop_values : bs.lane_ip_values, lanes, j);
            }
        });
}

bool level_batched_applies(const Solver& solver) {
    if (!solver.options.batch_global) return false;
    const std::size_t nodes = solver.tree.nodes.size();
    // A store without a row for each tree node was not built for batching, so the regular
    // traversal runs without a message.
    for (const auto* st : {&solver.sd_values[0], &solver.sd_values[1], &solver.fold_values[0], &solver.fold_values[1]})
        if (st->node_count() != nodes) return false;
    if (solver.bucket_target == 0) return true;
    static std::atomic<bool> said{false};
    // The atomic exchange lets just one caller print, even when several solvers reach this point
    // together.
    if (!said.exchange(true))
        std::fprintf(stderr,
                     "[solver] CFR_BATCH_GLOBAL ignored: river-bucketed rows are actions x buckets; "
                     "the regular traversal runs\n");
    return false;
}

bool prepare_level_batched_iteration(Solver& solver, std::span<const float> oop_reach,
                                     std::span<const float> ip_reach) {
    if (!level_batched_applies(solver)) return false;
    // Starts at the root and must come first, since both batch passes consume the reaches it
    // leaves. Those two work on separate stores and do not depend on each other's order. A
    // terminal missing from its batch list would still hold reaches when the walk reads its row as
    // values.
    run_global_batch_iteration(solver, 0, oop_reach, ip_reach);
    run_showdown_batches(solver, solver.sd_batches, solver.oop.size(), solver.ip.size());
    run_fold_batches(solver, solver.fold_batches, solver.oop.size(), solver.ip.size());
    return true;
}

}  // namespace gto
