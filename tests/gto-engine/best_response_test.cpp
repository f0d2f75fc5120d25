// The exploitability's current values against a direct evaluation of the average profile
// on a raked spot (best responses against the deal-enumerating reference are in
// true_game_test.cpp).
#include "deal_reference.h"
#include "solver_fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace solver_fixtures;
using gto::Solver;

Solver solved_chance_spot(float rake_rate, float rake_cap, int iterations) {
    Solver s = build(chance_tree(rake_rate, rake_cap), polar_flop(), chance_oop(), chance_ip());
    testing::internal::CaptureStderr();
    for (int i = 0; i < iterations; ++i) gto::run_iteration(s);
    testing::internal::GetCapturedStderr();
    return s;
}

// The exploitability subtracts both players' values under the average strategy everywhere.
// With rake those values do not sum to zero and depend on the profile, so values taken from
// the current strategy below the chance node would give a different (wrong) number.
// Without rake the check forms OOP's profile values alone and gives IP the rest of the pot.
TEST(Exploitability, CurrentValuesAreTheAverageProfile) {
    for (const float rake : {0.05f, 0.0f}) {
        SCOPED_TRACE(rake);
        Solver r = solved_chance_spot(rake, rake > 0 ? 3.0f : 0.0f, 40);
        const StrategyFn avg = average_of(r);
        const double oop = normalised(r, Player::Oop, reference_values(r, 0, Player::Oop, weights(r.ip), avg, avg));
        const double ip = normalised(r, Player::Ip, reference_values(r, 0, Player::Ip, weights(r.oop), avg, avg));
        const gto::Exploitability x = gto::compute_exploitability(r);
        EXPECT_NEAR(x.value_oop, oop, 1e-4 * (1 + std::fabs(oop)));
        EXPECT_NEAR(x.value_ip, ip, 1e-4 * (1 + std::fabs(ip)));
        if (rake == 0.0f) {
            EXPECT_NEAR(oop + ip, double(r.tree.starting_pot), 1e-3);
        }
        const deal_ref::Spot spot = deal_ref::spot_of(r);
        const double br = deal_ref::best_response(spot, Player::Oop, deal_ref::average_profile(r)).value +
                          deal_ref::best_response(spot, Player::Ip, deal_ref::average_profile(r)).value;
        EXPECT_NEAR(x.percent, (br - (oop + ip)) / double(r.tree.starting_pot) * 100.0, 1e-3);
        EXPECT_GE(x.percent, 0.0f);
    }
    Solver s = solved_chance_spot(0.05f, 3.0f, 40);

    // The check must be sensitive to the difference: the current strategy's values here
    // are measurably different from the average profile's.
    std::vector<float> ro, ri;
    for (auto& h : s.oop) ro.push_back(h.weight);
    for (auto& h : s.ip) ri.push_back(h.weight);
    // the chance node below check-check
    const gto::ValuePair current = gto::cfr_traverse(s, 2, ro, ri, gto::evaluation_walk(s));
    const gto::ValuePair average = gto::evaluate_tree_values(s, 2, ro, ri);
    double gap = 0;
    for (std::size_t h = 0; h < ro.size(); ++h) gap = std::max(gap, double(std::fabs(current.oop[h] - average.oop[h])));
    EXPECT_GT(gap, 0.5);
}

TEST(Exploitability, EvaluationWritesNothing) {
    Solver s = solved_chance_spot(0.05f, 3.0f, 33);
    const std::uint64_t before = gto::strategy_signature(s);
    const std::vector<float> regrets_before = gto::read_node(s.regrets, 0);
    gto::compute_exploitability(s);
    EXPECT_EQ(gto::strategy_signature(s), before);
    EXPECT_EQ(gto::read_node(s.regrets, 0), regrets_before);
}

TEST(Exploitability, DegenerateInputs) {
    // Weights summing to zero: both best responses and both current values are 0.
    {
        std::vector<WeightedCombo> oop = chance_oop();
        for (auto& h : oop) h.weight = 0.0f;
        Solver s = build(chance_tree(0.05f, 3.0f), polar_flop(), oop, chance_ip());
        EXPECT_EQ(gto::compute_best_response(s, Player::Oop), 0.0f);
        EXPECT_EQ(gto::compute_best_response(s, Player::Ip), 0.0f);
        const gto::Exploitability x = gto::compute_exploitability(s);
        EXPECT_EQ(x.value_oop, 0.0f);
        EXPECT_EQ(x.value_ip, 0.0f);
        EXPECT_EQ(x.percent, 0.0f);
    }
    // A starting pot of 0 divides by 1.
    {
        Tree t = chance_tree(0.0f, 0.0f);
        t.starting_pot = 0;
        Solver s = build(std::move(t), polar_flop(), chance_oop(), chance_ip());
        const gto::Exploitability x = gto::compute_exploitability(s);
        EXPECT_FLOAT_EQ(x.percent, ((x.br_oop + x.br_ip) - (x.value_oop + x.value_ip)) * 100.0f);
    }
}

}  // namespace

#include "batch_fixtures.h"

#include <algorithm>
#include <cstring>

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The check walks river subtrees in three passes, their showdowns a board at a time through
// the sweep plans: all four rows, and so the check's figures, equal the recursion's bit for
// bit, in 32- and 16-bit storage, with rake and without, on one thread and on eight.
// Wide ranges (every tenth combination off the board, weights of many sizes), so the fold
// beside a showdown sums enough reach for its two summation orders to round apart.
std::vector<gto::WeightedCombo> wide_range(unsigned seed) {
    std::vector<gto::WeightedCombo> out;
    const std::vector<gto::Card> board = batch_fixtures::small_spot_flop();
    unsigned x = seed;
    for (int a = 0; a < 52; ++a)
        for (int b = a + 1; b < 52; ++b) {
            x = x * 1103515245u + 12345u;
            if ((x >> 16) % 10 != 0) continue;
            if (std::find(board.begin(), board.end(), gto::Card(a)) != board.end() ||
                std::find(board.begin(), board.end(), gto::Card(b)) != board.end())
                continue;
            out.push_back({0.05f + float((x >> 8) % 997) / 1000.0f, gto::Card(a), gto::Card(b)});
        }
    return out;
}

TEST(Exploitability, BatchedRiverSubtreesEqualTheRecursionBitForBit) {
    for (const bool wide : {false, true})
    for (const bool f16 : {false, true})
        for (const float rake : {0.05f, 0.0f})
            for (const int threads : {1, 8}) {
                if (wide && (f16 || threads == 1)) continue;
                SCOPED_TRACE(testing::Message() << "wide " << wide << " f16 " << f16 << " rake " << rake << " threads "
                                                << threads);
                tbb::task_arena arena(threads);
                arena.execute([&] {
                    gto::set_batch_switches_for_tests(false, false);
                    gto::TreeBuildConfig cfg = batch_fixtures::small_spot_config();
                    cfg.rake_rate = rake;
                    cfg.rake_cap = rake > 0 ? 3.0f : 0.0f;
                    cfg.river.ip_raises = {1.0f};
                    // Wide ranges are not suit-symmetric: that spot takes the plain tree.
                    auto tree = wide ? gto::build_tree(cfg, batch_fixtures::small_spot_flop())
                                     : gto::build_tree_iso(cfg, batch_fixtures::small_spot_flop());
                    Solver s = solver_fixtures::build(
                        std::move(tree.value()), batch_fixtures::small_spot_flop(),
                        wide ? wide_range(3) : batch_fixtures::small_spot_oop(),
                        wide ? wide_range(4) : batch_fixtures::small_spot_ip(), f16);
                    testing::internal::CaptureStderr();
                    for (int i = 0; i < 25; ++i) gto::run_iteration(s);
                    testing::internal::GetCapturedStderr();
                    gto::set_check_batching_for_tests(false);
                    const gto::Exploitability plain = gto::compute_exploitability(s);
                    gto::set_check_batching_for_tests(true);
                    const gto::Exploitability batched = gto::compute_exploitability(s);
                    EXPECT_GT(plain.percent, 0.0f);
                    EXPECT_TRUE(same_bits(plain.br_oop, batched.br_oop)) << plain.br_oop << " " << batched.br_oop;
                    EXPECT_TRUE(same_bits(plain.br_ip, batched.br_ip)) << plain.br_ip << " " << batched.br_ip;
                    EXPECT_TRUE(same_bits(plain.value_oop, batched.value_oop));
                    EXPECT_TRUE(same_bits(plain.value_ip, batched.value_ip));
                    EXPECT_TRUE(same_bits(plain.percent, batched.percent));
                });
            }
}

}  // namespace
