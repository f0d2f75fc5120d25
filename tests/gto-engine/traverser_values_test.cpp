// The regular iteration forms only the updating player's values (the other player's feed
// no update): its rows must equal, bit for bit, those of a walk that values both players,
// and the updating player's values must be the same numbers.
#include "solver_fixtures.h"

#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/iteration.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace solver_fixtures;

std::vector<float> weights_of(const std::vector<WeightedCombo>& l) {
    std::vector<float> v;
    for (const auto& h : l) v.push_back(h.weight);
    return v;
}

bool same_rows(const gto::ConcurrentRegrets& a, const gto::ConcurrentRegrets& b) {
    return a.total() == b.total() && std::memcmp(a.row(0), b.row(0), a.total() * sizeof(float)) == 0;
}

struct Spot {
    const char* name;
    float rake_rate, rake_cap;
};

TEST(TraverserValues, IterationRowsEqualAWalkThatValuesBothPlayers) {
    const Spot spots[] = {{"no rake", 0.0f, 0.0f}, {"rake", 0.05f, 3.0f}};
    for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.name);
        gto::Solver fast = build(chance_tree(spot.rake_rate, spot.rake_cap), polar_flop(), chance_oop(), chance_ip());
        gto::Solver full = build(chance_tree(spot.rake_rate, spot.rake_cap), polar_flop(), chance_oop(), chance_ip());
        testing::internal::CaptureStderr();
        for (int i = 0; i < 40; ++i) {
            gto::run_iteration(fast);
            gto::update_discounts(full);
            (void)gto::cfr_traverse(full, 0, weights_of(full.oop), weights_of(full.ip));
            full.iteration += 1;
            ASSERT_TRUE(same_rows(*fast.regrets.f32(), *full.regrets.f32())) << "iteration " << i;
            ASSERT_TRUE(same_rows(*fast.strategy_sum.f32(), *full.strategy_sum.f32())) << "iteration " << i;
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST(TraverserValues, PlainSweepsGiveThePlannedRows) {
    // Without sweep plans every showdown, and every fold beside one, takes the list kernels;
    // the rows must not change by a bit.
    gto::Solver planned = build(chance_tree(0.05f, 3.0f), polar_flop(), chance_oop(), chance_ip());
    gto::Solver plain = build(chance_tree(0.05f, 3.0f), polar_flop(), chance_oop(), chance_ip());
    ASSERT_FALSE(planned.sd_sweeps.empty());
    plain.sd_sweeps.clear();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
        gto::run_iteration(planned);
        gto::run_iteration(plain);
        ASSERT_TRUE(same_rows(*planned.regrets.f32(), *plain.regrets.f32())) << "iteration " << i;
        ASSERT_TRUE(same_rows(*planned.strategy_sum.f32(), *plain.strategy_sum.f32())) << "iteration " << i;
    }
    testing::internal::GetCapturedStderr();
}

TEST(TraverserValues, UpdatingPlayerValuesAreUnchangedAndTheOtherIsZero) {
    for (std::uint8_t t : {std::uint8_t(0), std::uint8_t(1)}) {
        SCOPED_TRACE(int(t));
        gto::Solver s = build(chance_tree(0.05f, 3.0f), polar_flop(), chance_oop(), chance_ip());
        s.traverser = t;
        gto::WalkMode mode = gto::evaluation_walk(s);  // no row changes: both walks see the same strategy
        const gto::ValuePair both = gto::cfr_traverse(s, 0, weights_of(s.oop), weights_of(s.ip), mode);
        mode.traverser_values_only = true;
        const gto::ValuePair one = gto::cfr_traverse(s, 0, weights_of(s.oop), weights_of(s.ip), mode);
        const std::vector<float>& want = t == 0 ? both.oop : both.ip;
        const std::vector<float>& got = t == 0 ? one.oop : one.ip;
        const std::vector<float>& other = t == 0 ? one.ip : one.oop;
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        for (float x : other) EXPECT_EQ(x, 0.0f);
    }
}

}  // namespace
