// Level-batched iteration against the plain recursion: whole solves bit for bit, the
// batched terminal values against the single-node kernels, batch shapes, zero reach, the
// invariant stop and the bucketed fallback.
#include "gto-engine/src/cfr/batch_global.h"

#include "batch_fixtures.h"
#include "gto-engine/src/cfr/batch_river.h"
#include "gto-engine/src/cfr/terminal.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace {

using namespace batch_fixtures;
using gto::Solver;

// Gives the starting reach of a player: the hand weights in the solver's own hand order.
std::vector<float> weights_of(const std::vector<gto::WeightedCombo>& l) {
    std::vector<float> w;
    for (const auto& h : l) w.push_back(h.weight);
    return w;
}

// The plain solver is built and run to the end before the batched one is built, because small_spot
// sets switches shared by the whole process and leaves them set for the run that follows. The two
// solves cannot be interleaved without switching back and forth.
TEST(BatchGlobal, TwentyIterationsMatchTheRecursionBitForBit) {
    SwitchesOff off;
    struct Case {
        const char* name;
        bool f16;
        int threads;
        bool river_too;  // both switches: the river step computes its own terminals
    };
    const Case cases[] = {{"f32 1 thread", false, 1, false},
                          {"f32 8 threads", false, 8, false},
                          {"f16 1 thread", true, 1, false},
                          {"f16 8 threads", true, 8, false},
                          {"with batched rivers", false, 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Limits the parallel work inside to the given number of threads; results must not depend
        // on it.
        tbb::task_arena arena(c.threads);
        arena.execute([&] {
            Solver plain = small_spot(false, false, c.f16);
            run_dcfr(plain, 20);
            Solver batched = small_spot(true, c.river_too, c.f16);
            // Without batches the second solve would be the recursion again and the comparison
            // would prove nothing.
            ASSERT_FALSE(batched.sd_batches.empty());
            run_dcfr(batched, 20);
            gto::set_batch_switches_for_tests(false, false);
            // Guards against two solves that agree because neither wrote anything.
            ASSERT_TRUE(any_nonzero(plain.strategy_sum));
            expect_same_rows(plain.regrets, batched.regrets, "regrets");
            expect_same_rows(plain.strategy_sum, batched.strategy_sum, "strategy sums");
        });
    }
}

TEST(BatchGlobal, BatchedTerminalValuesEqualTheSingleNodeKernels) {
    // After the forward pass the rows hold reaches; after the two batch passes, every row
    // must equal the single-node kernel for those reaches, bit for bit. Some regret rows are
    // set first so the strategies (and reaches) are not uniform, and one player's reach is
    // zeroed at the root of one branch so the other player's values vanish there.
    SwitchesOff off;
    Solver s = small_spot(true, false, false);
    gto::set_batch_switches_for_tests(true, false);
    // Visiting every seventh node gives regrets to some decisions and leaves others at zero, so
    // uniform and uneven strategies both occur along the lines.
    for (std::size_t n = 0; n < s.tree.nodes.size(); n += 7)
        if (s.tree.nodes[n].kind == gto::NodeKind::Decision) {
            std::vector<float> row(s.regrets.row_len(n));
            // The values run from -1.5 to 2.5 in steps of 1. For node 7 the first entry is 7 % 5 -
            // 1.5 = 0.5 and the second 14 % 5 - 1.5 = 2.5.
            for (std::size_t i = 0; i < row.size(); ++i) row[i] = float((i * 7 + n) % 5) - 1.5f;
            gto::write_node(s.regrets, n, row);
        }
    std::vector<float> ro = weights_of(s.oop), ri = weights_of(s.ip);
    gto::run_global_batch_iteration(s, 0, ro, ri);
    // The reaches are copied out now because the batch passes below overwrite the same rows with
    // values. Indexed by player, then node; nodes that are not terminal get an entry as well, so
    // the node number stays the index.
    std::array<std::vector<std::vector<float>>, 2> reach;
    for (int p = 0; p < 2; ++p)
        for (std::size_t n = 0; n < s.tree.nodes.size(); ++n) {
            const auto& st = s.tree.nodes[n].kind == gto::NodeKind::Fold ? s.fold_values : s.sd_values;
            const auto row = st[p].row_span(n);
            reach[p].emplace_back(row.begin(), row.end());
        }
    gto::run_showdown_batches(s, s.sd_batches, s.oop.size(), s.ip.size());
    gto::run_fold_batches(s, s.fold_batches, s.oop.size(), s.ip.size());
    std::size_t showdowns = 0, folds = 0;
    for (std::size_t n = 0; n < s.tree.nodes.size(); ++n) {
        const gto::Node& nd = s.tree.nodes[n];
        std::vector<float> eo(s.oop.size()), ei(s.ip.size());
        if (nd.kind == gto::NodeKind::Showdown) {
            // The expected values come from the saved reaches, with the pot, contributions and
            // rake of this one node. sd_index leads from the node number to its showdown data.
            gto::compute_showdown_values(s.showdowns[s.sd_index[n]], s.terminal_hands(), s.tree.pot_of(nd),
                                         nd.contributions, s.tree.rake_rate, s.tree.rake_cap, reach[0][n], reach[1][n],
                                         eo, ei);
            ++showdowns;
        } else if (nd.kind == gto::NodeKind::Fold) {
            gto::compute_fold_values(s.terminal_hands(), std::uint8_t(nd.player), s.tree.pot_of(nd), nd.contributions,
                                     s.tree.rake_rate, s.tree.rake_cap, reach[0][n], reach[1][n], eo, ei);
            ++folds;
        } else {
            continue;
        }
        const auto& st = nd.kind == gto::NodeKind::Fold ? s.fold_values : s.sd_values;
        const auto go = st[0].row_span(n), gi = st[1].row_span(n);
        // Player 0 is the out-of-position player and player 1 the one in position, in both the
        // reach copies and the value stores.
        expect_same_values({go.begin(), go.end()}, eo, "oop at node " + std::to_string(n));
        expect_same_values({gi.begin(), gi.end()}, ei, "ip at node " + std::to_string(n));
    }
    // A batch holds at most eight terminals, so more than eight of a kind means that a single
    // batch could not have covered them.
    EXPECT_GT(showdowns, 8u);
    EXPECT_GT(folds, 8u);
}

// A hand earns its value against the opponent's reach, so an in-position reach of zero must give
// zero for the other side. Those rows held the out-of-position reaches before the passes, so a row
// the passes skipped would show up as nonzero.
TEST(BatchGlobal, ZeroReachOfOnePlayerGivesTheOtherZeroValues) {
    SwitchesOff off;
    Solver s = small_spot(true, false, false);
    std::vector<float> ro = weights_of(s.oop), ri(s.ip.size(), 0.0f);
    gto::run_global_batch_iteration(s, 0, ro, ri);
    gto::run_showdown_batches(s, s.sd_batches, s.oop.size(), s.ip.size());
    gto::run_fold_batches(s, s.fold_batches, s.oop.size(), s.ip.size());
    for (const auto* st : {&s.sd_values[0], &s.fold_values[0]})
        for (std::size_t n = 0; n < st->node_count(); ++n)
            for (float v : st->row_span(n)) ASSERT_EQ(v, 0.0f) << "node " << n;
}

// The pot is the starting 100 plus both contributions: showdown 2 has a pot of 120 with 10 from
// each player. Different pots make a mix-up between lanes visible in the values.
gto::Tree showdowns_only_tree(int count) {
    // One OOP decision over `count` showdowns of one board; no Fold node.
    solver_fixtures::Builder b;
    b.t.starting_pot = 100;
    b.river = solver_fixtures::card("3s");
    const gto::Card turn = solver_fixtures::card("Kc");
    std::vector<gto::Action> actions;
    std::vector<std::function<std::uint64_t()>> kids;
    for (int i = 0; i < count; ++i) {
        actions.push_back(solver_fixtures::bet(10 * (i + 1)));
        // The child builders hold b by reference and run inside b.decision, while b is still
        // alive; i and turn are copied because they change or end with the loop and scope.
        kids.push_back([&b, i, turn] { return b.showdown(100 + 10 * i, {5 * i, 5 * i}, turn); });
    }
    b.decision(gto::Player::Oop, 100, {0, 0}, actions, kids);
    // The tree is a member of the local builder, so it is copied unless it is moved explicitly.
    return std::move(b.t);
}

// Nine showdowns split into batches of 8 and 1, and a tree without folds must get through the fold
// pass with an empty list.
TEST(BatchGlobal, BatchShapesAndTheFoldPassWithoutFolds) {
    SwitchesOff off;
    gto::set_batch_switches_for_tests(true, false);
    // The switch has to be on before this call, since the batches are made when the solver is
    // built.
    Solver s = solver_fixtures::build(showdowns_only_tree(9), solver_fixtures::polar_flop(), small_spot_oop(),
                                      small_spot_ip());
    ASSERT_EQ(s.sd_batches.size(), 2u);
    EXPECT_EQ(s.sd_batches[0].size(), 8u);
    EXPECT_EQ(s.sd_batches[1].size(), 1u);
    EXPECT_TRUE(s.fold_batches.empty());
    Solver plain = solver_fixtures::build(showdowns_only_tree(9), solver_fixtures::polar_flop(), small_spot_oop(),
                                          small_spot_ip());
    // The second and third rounds start from the regrets of the earlier ones, so a small
    // difference would be carried on. The switch is turned off just around the plain traversal and
    // on again for the next batched one.
    for (int it = 0; it < 3; ++it) {
        const gto::ValuePair a = gto::cfr_traverse(s, 0, weights_of(s.oop), weights_of(s.ip));
        gto::set_batch_switches_for_tests(false, false);
        const gto::ValuePair b = gto::cfr_traverse(plain, 0, weights_of(plain.oop), weights_of(plain.ip));
        gto::set_batch_switches_for_tests(true, false);
        expect_same_values(a.oop, b.oop, "oop");
        expect_same_values(a.ip, b.ip, "ip");
    }
    expect_same_rows(plain.regrets, s.regrets, "regrets");
}

TEST(BatchGlobal, ANonFoldNodeInAFoldBatchStops) {
    SwitchesOff off;
    gto::set_batch_switches_for_tests(true, false);
    Solver s = solver_fixtures::build(showdowns_only_tree(2), solver_fixtures::polar_flop(), small_spot_oop(),
                                      small_spot_ip());
    try {
        // Node 0 is the decision and node 1 its first showdown, so this hand-made batch puts a
        // showdown where the pass expects a fold.
        gto::run_fold_batches(s, {{1}}, s.oop.size(), s.ip.size());
        FAIL() << "no stop";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "internal error: entered unreachable code");
    }
}

TEST(BatchGlobal, ValueEvaluationAndBucketedSolversTakeTheRegularTraversal) {
    SwitchesOff off;
    // A walk that writes nothing prepares nothing (and writes nothing).
    Solver e = small_spot(true, false, false);
    // The solver itself qualifies for batching; it is the evaluation walk, which writes nothing,
    // that must leave the terminal rows at their initial zeros.
    EXPECT_TRUE(gto::level_batched_applies(e));
    (void)gto::cfr_traverse(e, 0, weights_of(e.oop), weights_of(e.ip), gto::evaluation_walk(e));
    for (const auto* st : {&e.sd_values[0], &e.sd_values[1], &e.fold_values[0], &e.fold_values[1]})
        for (std::size_t i = 0; i < st->total(); ++i) EXPECT_EQ(st->values.data()[i], 0.0f);
    EXPECT_FALSE(any_nonzero(e.regrets));

    Solver plain = small_spot(false, false, false, 3);
    run_dcfr(plain, 4);
    Solver switched = small_spot(true, false, false, 3);
    // The refusal is explained on stderr, so the output is captured around the question whether
    // batching applies. The solve after it must then equal the plain bucketed one.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gto::level_batched_applies(switched));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CFR_BATCH_GLOBAL ignored: river-bucketed rows"), std::string::npos) << err;
    run_dcfr(switched, 4);
    expect_same_rows(plain.regrets, switched.regrets, "regrets");
    expect_same_rows(plain.strategy_sum, switched.strategy_sum, "strategy sums");
}

TEST(BatchGlobal, AWalkStoppedByAPanicLeavesNothingForTheNext) {
    // The walk stops at its first update (a byte strategy store) after the level-batched
    // passes have run; the next iterations must not read that walk's terminal rows.
    SwitchesOff off;
    Solver a = small_spot(true, false, false), b = small_spot(true, false, false);
    // The byte store needs the same row lengths as the real one, so that the walk gets as far as
    // its first update and not some earlier size check.
    std::vector<std::uint64_t> lens(a.tree.nodes.size());
    for (std::size_t n = 0; n < lens.size(); ++n) lens[n] = a.strategy_sum.row_len(n);
    // The real sums are set aside and put back after the stop, so solver a can go on and be
    // compared with b.
    gto::RegretStore sums = std::move(a.strategy_sum);
    a.strategy_sum = gto::U8Rows::create(std::vector<std::vector<std::uint8_t>>(lens.size()), lens).value();
    testing::internal::CaptureStderr();
    EXPECT_THROW(gto::run_iteration(a), norvik::Panic);
    testing::internal::GetCapturedStderr();
    a.strategy_sum = std::move(sums);
    // A stopped iteration must not be counted, or the later discounts of a and b would differ.
    EXPECT_EQ(a.iteration, 0u);
    // A walk for other reaches values its own terminals, not the stopped walk's.
    std::vector<float> ro = weights_of(a.oop), ri = weights_of(a.ip);
    // Halving one player's reaches and removing one hand of the other makes the correct values
    // differ from those of the stopped walk, so leftover terminal rows would be noticed.
    for (float& x : ro) x *= 0.5f;
    ri[0] = 0.0f;
    const gto::ValuePair va = gto::cfr_traverse(a, 0, ro, ri, gto::evaluation_walk(a));
    const gto::ValuePair vb = gto::cfr_traverse(b, 0, ro, ri, gto::evaluation_walk(b));
    EXPECT_EQ(va.oop, vb.oop);
    EXPECT_EQ(va.ip, vb.ip);
    // Solver b never saw a stopped walk, so equal rows after four more iterations show that the
    // stop left no trace in a.
    run_dcfr(a, 4);
    run_dcfr(b, 4);
    expect_same_rows(a.regrets, b.regrets, "regrets");
    expect_same_rows(a.strategy_sum, b.strategy_sum, "strategy sums");
}

}  // namespace
