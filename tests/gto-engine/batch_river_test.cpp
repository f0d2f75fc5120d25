// Batched river subtrees against the plain recursion: whole solves bit for bit (32- and
// 16-bit rows, 1 and 8 threads, the update variants), chunking of many terminals on one
// board, the flags that suppress updates, the broken-invariant stops and the bucketed
// fallback.
#include "gto-engine/src/cfr/batch_river.h"

#include "batch_fixtures.h"
#include "gto-engine/src/cfr/terminal.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <functional>

namespace {

using namespace batch_fixtures;
using gto::Player;
using gto::Solver;
using solver_fixtures::bet;
using solver_fixtures::Builder;
using solver_fixtures::call;
using solver_fixtures::card;
using solver_fixtures::check;
using solver_fixtures::Contrib;

// Gives the starting reach of a player: the hand weights in the solver's own hand order.
std::vector<float> weights_of(const std::vector<gto::WeightedCombo>& l) {
    std::vector<float> w;
    for (const auto& h : l) w.push_back(h.weight);
    return w;
}

// ---------------------------------------------------------------------------------------
// Whole solves.

struct SolveCase {
    const char* name;
    // Selects 16-bit rows in place of 32-bit ones.
    bool f16;
    int threads;
    bool cfr_plus;
    float prune_threshold;  // with a start at iteration 30 so pruning is live
};

// Runs twenty iterations by calling the traversal directly, so it can force the update variant
// itself. Both solvers of a case must go through this same function for their rows to be
// comparable.
void run_case(Solver& s, const SolveCase& c) {
    // With pruning the run covers iterations 30 to 49 instead of 0 to 19. A threshold of 0 leaves
    // the solver's own settings alone.
    if (c.prune_threshold > 0) {
        s.iteration = 30;
        s.prune_threshold = c.prune_threshold;
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        gto::update_discounts(s);
        // The flags are set after update_discounts so that they hold for the traversal whatever
        // that call chose.
        s.warmup = false;
        if (c.cfr_plus) s.cfr_plus = true;
        (void)gto::cfr_traverse(s, 0, weights_of(s.oop), weights_of(s.ip));
        // The traversal is called without run_iteration here, so the count that the discounts
        // depend on is advanced by hand.
        s.iteration += 1;
    }
    testing::internal::GetCapturedStderr();
}

// The batched solver is built and run after the plain one has finished, because small_spot changes
// process-wide switches and its setting must stay in force during run_case.
TEST(BatchRiver, TwentyIterationsMatchTheRecursionBitForBit) {
    SwitchesOff off;
    const SolveCase cases[] = {
        {"f32 1 thread", false, 1, false, 0.0f}, {"f32 8 threads", false, 8, false, 0.0f},
        {"f16 1 thread", true, 1, false, 0.0f},  {"f16 8 threads", true, 8, false, 0.0f},
        {"cfr+ f32", false, 8, true, 0.0f},      {"pruning f32", false, 8, false, 0.2f},
    };
    for (const SolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        tbb::task_arena arena(c.threads);
        arena.execute([&] {
            Solver plain = small_spot(false, false, c.f16);
            run_case(plain, c);
            Solver batched = small_spot(false, true, c.f16);
            run_case(batched, c);
            gto::set_batch_switches_for_tests(false, false);
            // Two solves that wrote nothing would compare equal too, so the sums must hold
            // something first.
            ASSERT_TRUE(any_nonzero(plain.strategy_sum));
            expect_same_rows(plain.regrets, batched.regrets, "regrets");
            expect_same_rows(plain.strategy_sum, batched.strategy_sum, "strategy sums");
        });
    }
}

TEST(BatchRiver, OnePlayerIterationsMatchTheRecursionBitForBit) {
    // The solve loop's walks value only the updating player: the batched step then values
    // the traverser's terminals alone, skips lines the opponent never plays, forms the card
    // sums of the opponent's folds in the showdown chunks' free lanes and leaves the
    // opponent's unreached rows unread.
    SwitchesOff off;
    const SolveCase cases[] = {
        {"f32 8 threads", false, 8, false, 0.0f},
        {"f16 1 thread", true, 1, false, 0.0f},
        {"pruning f32", false, 8, false, 0.2f},
    };
    for (const SolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        tbb::task_arena arena(c.threads);
        arena.execute([&] {
            // Builds and runs one solver and turns the switches off before returning. That way the
            // second call starts from a known state and the comparison runs without batching.
            const auto solve = [&](bool batched) {
                Solver s = small_spot(false, batched, c.f16);
                if (c.prune_threshold > 0) {
                    s.iteration = 30;
                    s.prune_threshold = c.prune_threshold;
                }
                testing::internal::CaptureStderr();
                // run_iteration picks the walk as the solve loop does, in contrast to the direct
                // traversals of run_case.
                for (int i = 0; i < 40; ++i) gto::run_iteration(s);
                testing::internal::GetCapturedStderr();
                gto::set_batch_switches_for_tests(false, false);
                return s;
            };
            const Solver plain = solve(false), batched = solve(true);
            ASSERT_TRUE(any_nonzero(plain.strategy_sum));
            expect_same_rows(plain.regrets, batched.regrets, "regrets");
            expect_same_rows(plain.strategy_sum, batched.strategy_sum, "strategy sums");
        });
    }
}

// Calls the step directly on single chance nodes, and compares the regrets as well as the returned
// values, since the step also updates the subtrees below.
TEST(BatchRiver, ChanceClassStepTakesTheBatchedPath) {
    // The same class result through chance_class_step, at a turn chance node whose children
    // are river subtrees and at a river chance node whose children are showdowns.
    SwitchesOff off;
    Solver plain = small_spot(false, false, false);
    Solver batched = small_spot(false, true, false);
    gto::set_batch_switches_for_tests(false, false);
    std::size_t tested = 0;
    // Stops after two suitable nodes, which keeps the test short.
    for (std::size_t n = 0; n < plain.tree.nodes.size() && tested < 2; ++n) {
        if (plain.tree.nodes[n].kind != gto::NodeKind::Chance) continue;
        const auto kids = plain.tree.children(n);
        // Batching needs a subtree without further chance nodes, so a chance node whose first
        // child still has one below it is passed over.
        if (!plain.chance_free[kids[0]]) continue;
        const auto a = gto::chance_class_step(plain, n, 0, weights_of(plain.oop), weights_of(plain.ip));
        // The switch is on for this one call. The plain solver's step, on the next round as well,
        // has to run with it off.
        gto::set_batch_switches_for_tests(false, true);
        const auto b = gto::chance_class_step(batched, n, 0, weights_of(batched.oop), weights_of(batched.ip));
        gto::set_batch_switches_for_tests(false, false);
        expect_same_values(a.oop, b.oop, "oop");
        expect_same_values(a.ip, b.ip, "ip");
        ++tested;
    }
    // If no node qualified, the comparisons above would never have run.
    EXPECT_GT(tested, 0u);
    expect_same_rows(plain.regrets, batched.regrets, "regrets");
}

// ---------------------------------------------------------------------------------------
// Chunking on a hand-built river tree: one OOP decision over 9 showdowns of one board with
// different pots, and an IP decision over 17 folds won by either player.

gto::Tree many_terminals_tree() {
    Builder b;
    b.t.starting_pot = 100;
    b.river = card("3s");
    const gto::Card turn = card("Kc");
    std::vector<gto::Action> sd_actions, fold_actions;
    std::vector<std::function<std::uint64_t()>> sd_kids, fold_kids;
    for (int i = 0; i < 9; ++i) {
        sd_actions.push_back(bet(10 * (i + 1)));
        // The pot is 100 plus both contributions, so showdown 3 has 160 with 30 from each player.
        sd_kids.push_back([&b, i, turn] { return b.showdown(100 + 20 * i, Contrib{10 * i, 10 * i}, turn); });
    }
    for (int i = 0; i < 17; ++i) {
        fold_actions.push_back(call(5 * (i + 1)));
        fold_kids.push_back([&b, i] {
            // The player alternates, Oop for even and Ip for odd numbers. The contributions are
            // unequal on purpose of the check: fold 2 has a pot of 114 with 6 and 8, so swapping
            // the two players would change the result.
            return b.t.add_fold(i % 2 ? Player::Ip : Player::Oop, 100 + 7 * i, Contrib{3 * i, 4 * i});
        });
    }
    // The check leads to the showdown decision and the bet to the fold decision, so one river
    // subtree holds both kinds of terminals. The child builders run inside this call, while the
    // local lists they refer to still exist.
    b.decision(Player::Oop, 100, {0, 0}, {check(), bet(50)},
               {[&] { return b.decision(Player::Oop, 100, {0, 0}, sd_actions, sd_kids); },
                [&] { return b.decision(Player::Ip, 150, {50, 0}, fold_actions, fold_kids); }});
    return std::move(b.t);
}

Solver many_terminals(bool f16) {
    return solver_fixtures::build(many_terminals_tree(), solver_fixtures::polar_flop(), small_spot_oop(),
                                  small_spot_ip(), f16);
}

// The batched step is called directly on b and the recursion on a, so this test does not depend on
// the switches.
TEST(BatchRiver, ChunksOfEightOnOneBoardMatchTheRecursion) {
    // 9 showdowns (chunks of 8 and 1) and 17 folds (8, 8, 1), updated for both players over
    // a few iterations; also with evaluating (no writes) and warm-up (regrets only).
    struct Case {
        const char* name;
        bool f16;
        bool evaluating;
        bool warmup;
    };
    const Case cases[] = {{"f32", false, false, false},
                          {"f16", true, false, false},
                          {"evaluating", false, true, false},
                          {"warm-up", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver a = many_terminals(c.f16), b = many_terminals(c.f16);
        // Traverser 2 updates both players in one walk. It and the warm-up flag are set before the
        // walk mode is taken from the solver below.
        for (Solver* s : {&a, &b}) s->warmup = c.warmup, s->traverser = 2;
        gto::WalkMode mode = gto::update_walk(a);
        // Clearing writes turns the walk into a pure valuation: the returned values must still
        // match, but no row may change.
        mode.writes = !c.evaluating;
        // Later rounds start from the regrets written by earlier ones, so the strategies stop
        // being uniform and a difference would grow.
        for (int it = 0; it < 3; ++it) {
            const gto::ValuePair va = gto::cfr_traverse(a, 0, weights_of(a.oop), weights_of(a.ip), mode);
            const gto::ValuePair vb = gto::river_batched_step(b, 0, weights_of(b.oop), weights_of(b.ip), mode);
            expect_same_values(va.oop, vb.oop, "oop values");
            expect_same_values(va.ip, vb.ip, "ip values");
        }
        expect_same_rows(a.regrets, b.regrets, "regrets");
        expect_same_rows(a.strategy_sum, b.strategy_sum, "strategy sums");
        // Checks the flags themselves, because two solvers that both ignored them would still
        // agree. Evaluating leaves both stores at zero, and warm-up fills the regrets but not the
        // strategy sums.
        EXPECT_EQ(any_nonzero(b.regrets), !c.evaluating);
        EXPECT_EQ(any_nonzero(b.strategy_sum), !c.evaluating && !c.warmup);
    }
}

// The subtree has no decision at all, so the step has to value its root as a terminal in a single
// lane.
TEST(BatchRiver, ShowdownChildIsOneLane) {
    // A class child that is itself a Showdown node gives exactly the terminal kernel's values.
    Builder b;
    b.t.starting_pot = 200;
    b.river = card("3s");
    b.showdown(200, {50, 50}, card("Kc"));
    Solver s = solver_fixtures::build(std::move(b.t), solver_fixtures::polar_flop(), small_spot_oop(), small_spot_ip());
    std::vector<float> ro = weights_of(s.oop), ri = weights_of(s.ip);
    // Uneven reaches, one of them zero, make sure that the values depend on the reaches passed in
    // and not on the stored hand weights.
    ro[3] = 0.25f, ri[5] = 0.0f;
    const gto::ValuePair got = gto::river_batched_step(s, 0, ro, ri);
    std::vector<float> eo(s.oop.size()), ei(s.ip.size());
    // The reference call repeats the node's own data: pot 200, 50 from each player and no rake.
    gto::compute_showdown_values(s.showdowns[s.sd_index[0]], s.terminal_hands(), 200, {50, 50}, 0.0f, 0.0f, ro, ri,
                                 eo, ei);
    expect_same_values(got.oop, eo, "oop");
    expect_same_values(got.ip, ei, "ip");
}

// ---------------------------------------------------------------------------------------
// Invariants and the scratch.

TEST(BatchRiver, BrokenInvariantsStopWithTheirMessages) {
    // A river subtree is worked in a fixed order: the forward pass stores reaches and strategies,
    // the leaf pass values the terminals, and the backward pass combines them. The three blocks
    // below break one condition each and expect a stop with a clear message instead of wrong
    // numbers.
    Solver s = small_spot(false, false, false);
    std::size_t chance = 0;
    while (s.tree.nodes[chance].kind != gto::NodeKind::Chance) ++chance;
    const std::vector<float> ro = weights_of(s.oop), ri = weights_of(s.ip);
    try {
        (void)gto::river_batched_step(s, chance, ro, ri);
        FAIL() << "no stop";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "internal error: entered unreachable code: river subtree must be chance-free");
    }

    Solver m = many_terminals(false);
    auto ws = gto::workspace_pool().acquire();
    std::vector<float> oo(m.oop.size()), io(m.ip.size());
    // This subtree never went through the forward pass, so the backward pass finds no stored state
    // for the decision at node 0.
    gto::RiverSubtree empty;
    try {
        gto::backward_river_subtree(m, 0, empty, oo, io, *ws, gto::update_walk(m));
        FAIL() << "no stop";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "river decision state must be forward-stashed");
    }
    // A forward pass without the leaf pass leaves the terminals unvalued.
    gto::RiverSubtree sub;
    const std::vector<float> mo = weights_of(m.oop), mi = weights_of(m.ip);
    gto::forward_river_subtree(m, 0, mo, mi, sub, *ws);
    // The forward pass collects the terminals it meets, which is the list the leaf pass would work
    // from: 9 showdowns and 17 folds.
    EXPECT_EQ(sub.showdowns.size(), 9u);
    EXPECT_EQ(sub.folds.size(), 17u);
    try {
        gto::backward_river_subtree(m, 0, sub, oo, io, *ws, gto::update_walk(m));
        FAIL() << "no stop";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "river leaf value must be batch-cached");
    }
}

// The buffers are sized as hands times lanes, 10 * 3 = 30, and the card sums as 52 cards times
// lanes, 52 * 3 = 156.
TEST(BatchRiver, ScratchGrowsWithZerosAndNeverShrinks) {
    gto::BatchScratch bs;
    bs.grow(10, 3);
    EXPECT_EQ(bs.lane_work_b.size(), 30u);
    EXPECT_EQ(bs.card_sums_c.size(), 156u);
    bs.lane_oop_values[29] = 7.0f;
    // A smaller request, 4 * 2 = 8, must leave both the size and the old contents alone.
    bs.grow(4, 2);
    EXPECT_EQ(bs.lane_oop_values.size(), 30u);
    EXPECT_EQ(bs.lane_oop_values[29], 7.0f);
    // 20 * 2 = 40 is larger than 30, so the buffers grow and the added slots, such as number 35,
    // start at zero.
    bs.grow(20, 2);
    EXPECT_EQ(bs.lane_ip_reach.size(), 40u);
    EXPECT_EQ(bs.lane_oop_values[35], 0.0f);
    // The scratch can be borrowed once at a time on a thread; a second borrow while the first is
    // alive stops, since both would write to the same buffers.
    gto::BatchScratchBorrow first;
    EXPECT_THROW(gto::BatchScratchBorrow second, norvik::Panic);
}

// With river buckets the batched step does not apply, so the switch must be ignored with a message
// and the results must equal the plain solve.
TEST(BatchRiver, BucketedSolverTakesTheRegularTraversal) {
    SwitchesOff off;
    Solver plain = small_spot(false, false, false, 3);
    run_dcfr(plain, 4);
    Solver switched = small_spot(false, true, false, 3);
    testing::internal::CaptureStderr();
    // Repeats the steps of the plain loop by hand, with the switch still on and stderr captured,
    // because the message appears during the solve.
    for (int i = 0; i < 4; ++i) {
        gto::update_discounts(switched);
        switched.warmup = false;
        (void)gto::cfr_traverse(switched, 0, weights_of(switched.oop), weights_of(switched.ip));
        switched.iteration += 1;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CFR_BATCH_RIVER ignored: river-bucketed rows"), std::string::npos) << err;
    expect_same_rows(plain.regrets, switched.regrets, "regrets");
    expect_same_rows(plain.strategy_sum, switched.strategy_sum, "strategy sums");
}

}  // namespace
