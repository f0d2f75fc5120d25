// Chance-sampling iteration: the generator against an independent implementation's
// figures, the driver's settings and baseline rows, the baseline correction against a
// separate child traversal, reproducibility, convergence, player selection, the hook in
// run_loop_step and the refusal of a bucketed solver.
#include "gto-engine/src/cfr/mccfr.h"

#include "batch_fixtures.h"
#include "gto-engine/src/cfr/best_response.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace batch_fixtures;
using gto::McRng;
using gto::Solver;

// Keeps the order of the hand list, so entry h of the result belongs to hand h. The tests pass
// these rows as the starting reaches.
std::vector<float> weights_of(const std::vector<gto::WeightedCombo>& l) {
    std::vector<float> w;
    for (const auto& h : l) w.push_back(h.weight);
    return w;
}

// ---------------------------------------------------------------------------------------
// Generator.

TEST(McRng, MatchesReferenceFigures) {
    // The state is given directly, so these figures check the step function alone, apart from any
    // seeding.
    McRng plain({1, 2, 3, 4});
    for (std::uint64_t want : {41943041ull, 58720359ull, 3588806011781223ull, 3591011842654386ull})
        EXPECT_EQ(plain.next_u64(), want);

    struct Seeded {
        std::uint64_t seed;
        std::array<std::uint64_t, 4> state;
        std::uint64_t first;
    };
    const Seeded rows[] = {
        {0, {0x45cdb581f973f2ecull, 0xad6cad067346f087ull, 0x67e71733e3a3d0d0ull, 0xfe7d8ad772ea9bf2ull},
         8251690495967107212ull},
        {1, {0x4e10265d721dd8eaull, 0x2e78ce42f83b9c89ull, 0xc2d29799da03d3baull, 0x1bfb6673ac560212ull},
         13159342511175687856ull},
        {12345, {0xa8a39ed41b09097eull, 0xaf024e380a1f6186ull, 0xe650cfb2d86fe26bull, 0x1644bfed579b622dull},
         674679069197499821ull},
    };
    for (const Seeded& r : rows) {
        SCOPED_TRACE(r.seed);
        McRng g = McRng::seed_from_u64(r.seed);
        // The state has to be compared before the next line, which advances it. Checking both
        // tells a seeding error from a stepping error.
        EXPECT_EQ(g.state(), r.state);
        EXPECT_EQ(g.next_u64(), r.first);
    }

    // The five values come from one generator in sequence, so they also pin down how far each
    // bounded draw advances the state.
    McRng d = McRng::seed_from_u64(7);
    for (std::uint32_t want : {45u, 12u, 19u, 36u, 24u}) EXPECT_EQ(d.below(47), want);
}

TEST(McRng, ZeroSeedAndDegenerateRanges) {
    // An all-zero seed would never advance; it becomes SplitMix64's expansion of 0.
    McRng z = McRng::from_seed_bytes({});
    EXPECT_NE(z.state(), (std::array<std::uint64_t, 4>{}));
    EXPECT_EQ(z.state()[0], 0xe220a8397b1dcdafull);

    McRng one = McRng::seed_from_u64(3);
    const auto before = one.state();
    EXPECT_EQ(one.below(1), 0u);
    EXPECT_NE(one.state(), before);  // a single outcome still consumes a draw
    // Catching by hand allows the message to be compared, which EXPECT_THROW does not do. If
    // nothing is thrown, FAIL ends the test.
    try {
        (void)one.below(0);
        FAIL() << "no stop";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "cannot sample empty range");
    }
}

// ---------------------------------------------------------------------------------------
// Driver settings.

TEST(Mccfr, DriverStepSetsFactorsAndSizesBaselines) {
    Solver s = solver_fixtures::build(solver_fixtures::chance_tree(0.0f, 0.0f), solver_fixtures::polar_flop(),
                                      solver_fixtures::chance_oop(), solver_fixtures::chance_ip());
    EXPECT_EQ(s.baselines[0].node_count(), 0u);
    // These fields start at values other than the expected ones, so the checks below pass only if
    // the driver really writes them.
    s.warmup = s.cfr_plus = true;
    s.traverser = 1;
    s.pos_discount = 0.5f;
    gto::mccfr_traverse(s);
    EXPECT_EQ(s.iteration, 0u);  // the driver advances it
    EXPECT_EQ(s.strategy_weight, 0.0f);
    EXPECT_EQ(s.pos_discount, 1.0f);
    EXPECT_EQ(s.neg_discount, 1.0f);
    EXPECT_FALSE(s.warmup);
    EXPECT_FALSE(s.cfr_plus);
    // The driver replaces the 1 set above with 2, which is neither of the player numbers 0 and 1.
    EXPECT_EQ(s.traverser, 2);
    // A baseline row exists only at chance nodes, with one entry per hand of its player; elsewhere
    // its length is zero.
    for (std::size_t n = 0; n < s.tree.nodes.size(); ++n) {
        const bool chance = s.tree.nodes[n].kind == gto::NodeKind::Chance;
        EXPECT_EQ(s.baselines[0].row_len(n), chance ? s.oop.size() : 0u) << n;
        EXPECT_EQ(s.baselines[1].row_len(n), chance ? s.ip.size() : 0u) << n;
    }
    // The call does not advance the iteration, so it is set by hand. The two weights seen, 0 at
    // iteration 0 and 0.75 at iteration 3, both fit t / (t + 1).
    s.iteration = 3;
    gto::mccfr_traverse(s);
    EXPECT_EQ(s.strategy_weight, 0.75f);
}

// ---------------------------------------------------------------------------------------
// Baseline correction at one chance node, against a separate traversal of the drawn child.

struct Draw {
    std::size_t cls;
    std::uint32_t total;
};
// Predicts which class the traversal will draw. The generator is taken by value, so the caller's
// copy stays where it was and can make the same draw again. With weights 2, 1, 4 the total is 7,
// and x = 2 passes over class 0 (2 is not above 2) and stops at class 1 (3 is). A class of weight
// zero cannot be chosen.
Draw draw_of(const Solver& s, std::size_t node, McRng rng) {
    const gto::ChanceClasses& ch = s.tree.chance(node);
    std::uint32_t t = 0;
    for (auto w : ch.weights) t += w;
    const std::uint32_t x = rng.below(t);
    std::size_t j = 0;
    for (std::uint32_t run = 0; j < ch.weights.size(); ++j)
        if ((run += ch.weights[j]) > x) break;
    return {j, t};
}

TEST(Mccfr, DrawsWeightedByTheirChanceMatchTheFullChanceStep) {
    // With fixed baselines, the sampled value of every class, weighted by the chance of
    // drawing it (w / T), adds up to the full chance step's value, whatever the baselines.
    auto make = [] {
        Solver s = small_spot(false, false, false);
        // The rows must have their size before the test fills them through row_span below.
        gto::ensure_mccfr_baselines(s);
        s.traverser = 2;
        s.warmup = false;
        s.baseline_lr = 0.0f;
        return s;
    };
    Solver a = make();
    // Finds the first chance node whose first child is marked chance_free. The search has no
    // bound, so the tree must contain such a node.
    std::size_t node = 0;
    while (a.tree.nodes[node].kind != gto::NodeKind::Chance || !a.chance_free[a.tree.children(node)[0]]) ++node;
    const gto::ChanceClasses& ch = a.tree.chance(node);
    std::uint32_t t = 0;
    for (auto w : ch.weights) t += w;
    const std::vector<float> ro = weights_of(a.oop), ri = weights_of(a.ip);
    const gto::ValuePair full = gto::chance_step(a, node, ro, ri);

    for (float q : {0.0f, 7.5f}) {
        SCOPED_TRACE(q);
        std::vector<double> mean_o(ro.size(), 0.0), mean_i(ri.size(), 0.0);
        std::vector<bool> drawn(ch.cards.size(), false);
        // Seeds are tried only to reach each class once; repeats are skipped. The sum is thus an
        // exact weighted mean over classes and not a random estimate, and 4000 merely limits the
        // search.
        for (std::uint64_t seed = 0; seed < 4000; ++seed) {
            McRng rng = McRng::seed_from_u64(seed);
            const Draw d = draw_of(a, node, rng);
            if (drawn[d.cls]) continue;
            drawn[d.cls] = true;
            // Each class gets a fresh solver because a traversal changes regrets, and changed
            // regrets would alter the strategy met by the next class.
            Solver s = make();
            for (int p = 0; p < 2; ++p) {
                auto row = s.baselines[p].row_span(node);
                // For q = 0 every baseline is -2; for q = 7.5 they repeat as -2, 5.5, 13. The
                // baselines thus differ between hands as well as between the two rounds.
                for (std::size_t h = 0; h < row.size(); ++h) row[h] = q * float(h % 3) - 2.0f;
            }
            // draw_of worked on a copy, so rng is still in the state from which class d.cls was
            // predicted.
            const gto::ValuePair got = gto::mccfr_traverse(s, node, ro, ri, rng);
            const double share = double(ch.weights[d.cls]) / double(t);
            for (std::size_t h = 0; h < ro.size(); ++h) mean_o[h] += share * got.oop[h];
            for (std::size_t h = 0; h < ri.size(); ++h) mean_i[h] += share * got.ip[h];
        }
        // If a class were never drawn, its share would be absent from the means and the comparison
        // below would have no meaning.
        ASSERT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](bool b) { return b; }));
        for (std::size_t h = 0; h < ro.size(); ++h) EXPECT_NEAR(mean_o[h], full.oop[h], 2e-3) << "oop hand " << h;
        for (std::size_t h = 0; h < ri.size(); ++h) EXPECT_NEAR(mean_i[h], full.ip[h], 2e-3) << "ip hand " << h;
    }
}

// ---------------------------------------------------------------------------------------
// Whole iterations.

TEST(Mccfr, SameIterationAndStateGiveIdenticalResults) {
    Solver a = small_spot(false, false, false), b = small_spot(false, false, false);
    for (int i = 0; i < 5; ++i) {
        // The two solvers take turns, so a generator or other state shared between them would make
        // their rows drift apart.
        gto::run_mccfr_iteration(a);
        gto::run_mccfr_iteration(b);
    }
    expect_same_rows(a.regrets, b.regrets, "regrets");
    expect_same_rows(a.strategy_sum, b.strategy_sum, "strategy sums");
    for (int p = 0; p < 2; ++p)
        for (std::size_t n = 0; n < a.tree.nodes.size(); ++n)
            ASSERT_EQ(a.baselines[p].read_node(n), b.baselines[p].read_node(n)) << n;
    // A different iteration number draws differently.
    Solver c = small_spot(false, false, false);
    // Solvers c and d start out alike and run one iteration each; only the starting number
    // differs, 1 against 0.
    c.iteration = 1;
    gto::run_mccfr_iteration(c);
    Solver d = small_spot(false, false, false);
    gto::run_mccfr_iteration(d);
    EXPECT_NE(gto::strategy_signature(c), gto::strategy_signature(d));
}

TEST(Mccfr, LoopStepTakesThisPathWhenSwitchedOn) {
    Solver a = small_spot(false, false, true), b = small_spot(false, false, true);
    ::setenv("USE_MCCFR", "", 1);  // set, even empty, selects the path
    // read_loop_step is called in every round while the variable is set. The variable belongs to
    // the whole process, so it is removed before b runs and before later tests.
    for (int i = 0; i < 3; ++i) gto::run_loop_step(a, gto::read_loop_step());
    ::unsetenv("USE_MCCFR");
    for (int i = 0; i < 3; ++i) gto::run_mccfr_iteration(b);
    EXPECT_EQ(a.iteration, 3u);
    expect_same_rows(a.regrets, b.regrets, "regrets");
    expect_same_rows(a.strategy_sum, b.strategy_sum, "strategy sums");
}

TEST(Mccfr, ExploitabilityFalls) {
    // Every runout of the real deal is drawn rarely, so the fall is slow but steady.
    Solver s = solver_fixtures::build(solver_fixtures::chance_tree(0.05f, 3.0f), solver_fixtures::polar_flop(),
                                      solver_fixtures::chance_oop(), solver_fixtures::chance_ip());
    std::vector<float> seen;
    for (int i = 0; i < 3000; ++i) {
        gto::run_mccfr_iteration(s);
        // The index starts at zero, so exploitability is measured after 10, 300 and 3000
        // iterations.
        if (i == 9 || i == 299 || i == 2999) seen.push_back(gto::compute_exploitability(s).percent);
    }
    EXPECT_LT(seen[1], seen[0]);
    EXPECT_LT(seen[2], seen[1]);
    // Asks for a fall of more than 15 percent over the run: a start of 2.0 would have to end below
    // 1.7. Draws repeat for the same iteration and state, so the outcome does not vary by chance
    // from run to run.
    EXPECT_LT(seen[2], 0.85f * seen[0]) << seen[0] << " → " << seen[2];
}

TEST(Mccfr, OnlyTheTraverserIsUpdated) {
    for (std::uint8_t t : {std::uint8_t(0), std::uint8_t(1)}) {
        SCOPED_TRACE(int(t));
        Solver s = solver_fixtures::build(solver_fixtures::chance_tree(0.0f, 0.0f), solver_fixtures::polar_flop(),
                                          solver_fixtures::chance_oop(), solver_fixtures::chance_ip());
        // The node-level overload is used because the driver would overwrite the traverser. What
        // the driver otherwise prepares, the baselines and the strategy weight, is therefore set
        // here by hand.
        gto::ensure_mccfr_baselines(s);
        s.traverser = t;
        s.strategy_weight = 1.0f;
        McRng rng = McRng::seed_from_u64(5);
        (void)gto::mccfr_traverse(s, 0, weights_of(s.oop), weights_of(s.ip), rng);
        bool updated = false;
        for (std::size_t n = 0; n < s.tree.nodes.size(); ++n) {
            const gto::Node& nd = s.tree.nodes[n];
            if (nd.kind != gto::NodeKind::Decision) continue;
            bool moved = false;
            // Any nonzero regret after this single traversal counts as an update.
            for (float x : gto::read_node(s.regrets, n)) moved = moved || x != 0.0f;
            // The other player's nodes must all stay at zero. The traverser's own nodes are not
            // checked one by one, since runouts that were not drawn are left untouched; one
            // updated node is enough.
            if (std::uint8_t(nd.player) != t) {
                EXPECT_FALSE(moved) << "node " << n;
            }
            updated = updated || moved;
        }
        EXPECT_TRUE(updated);
    }
}

TEST(Mccfr, BucketedSolverIsRefused) {
    // The fourth argument is what sets this solver apart from the unbucketed ones above.
    Solver s = small_spot(false, false, false, 3);
    try {
        gto::mccfr_traverse(s);
        FAIL() << "no stop";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "river-bucketed solver does not support the MCCFR path");
    }
}

}  // namespace
