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
        if (rake == 0.0f) EXPECT_NEAR(oop + ip, double(r.tree.starting_pot), 1e-3);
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
