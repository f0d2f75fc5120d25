// The chance steps with per-card holder lists against the per-hand tested loops.
#include "gto-engine/src/cfr/chance.h"

#include "batch_fixtures.h"
#include "gto-engine/src/cfr/iteration.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CardHolders, ListsEveryHandUnderBothOfItsCards) {
    // Card 0 comes first in hand 0 but second in hand 2, and 51 second in hand 1 but first in hand
    // 3, so a list built from one card position alone would fail.
    const std::vector<gto::HandCards> cards{{0, 5}, {5, 51}, {7, 0}, {51, 50}};
    const gto::CardHolders h = gto::card_holders(cards);
    ASSERT_TRUE(h.built());
    EXPECT_EQ(std::vector<std::uint16_t>(h.of(0).begin(), h.of(0).end()), (std::vector<std::uint16_t>{0, 2}));
    EXPECT_EQ(std::vector<std::uint16_t>(h.of(5).begin(), h.of(5).end()), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(std::vector<std::uint16_t>(h.of(51).begin(), h.of(51).end()), (std::vector<std::uint16_t>{1, 3}));
    EXPECT_TRUE(h.of(1).empty());
    // Four hands of two cards give 4 × 2 = 8 entries.
    EXPECT_EQ(h.hands.size(), 8u);
}

TEST(CardHolders, IterationsMatchTheTestedLoopsBitForBit) {
    // An iso spot (suit swaps in the combine), a few iterations both ways.
    gto::Solver with = batch_fixtures::small_spot(false, false, false);
    gto::Solver without = batch_fixtures::small_spot(false, false, false);
    // If either player's lists were missing here, both solvers could run the same loops and the
    // comparison would prove nothing.
    ASSERT_TRUE(with.holders[0].built() && with.holders[1].built());
    // Emptying the lists sends this solver through the per-hand loops; all else stays equal.
    without.holders = {};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) {
        gto::run_iteration(with);
        gto::run_iteration(without);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gto::strategy_signature(with), gto::strategy_signature(without));
    std::vector<float> ro, ri;
    for (const auto& h : with.oop) ro.push_back(h.weight);
    for (const auto& h : with.ip) ri.push_back(h.weight);
    // Root values under the starting weights, walked after the signatures have been compared.
    const gto::ValuePair a = gto::cfr_traverse(with, 0, ro, ri, gto::evaluation_walk(with));
    const gto::ValuePair b = gto::cfr_traverse(without, 0, ro, ri, gto::evaluation_walk(without));
    // Sizes must match first, since memcmp reads a's byte count from b as well.
    ASSERT_EQ(a.oop.size(), b.oop.size());
    // Comparing bytes also tells 0.0 from -0.0, which == would accept.
    EXPECT_EQ(std::memcmp(a.oop.data(), b.oop.data(), a.oop.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(a.ip.data(), b.ip.data(), a.ip.size() * sizeof(float)), 0);
}

}  // namespace
