/*
 * Pins the default values of a spot's tree settings and checks that a cloned configuration shares
 * nothing with its source.
 */
#include "src/spot/tree_config.h"

#include <gtest/gtest.h>

namespace {

TEST(TreeConfig, DefaultsAreTheDocumentedSpot) {
    norvik::TreeConfig c;
    EXPECT_EQ(c.starting_pot, 1800);
    EXPECT_EQ(c.effective_stack, 9100);
    for (const auto* pair : {&c.flop_bets, &c.turn_bets}) EXPECT_EQ(*pair, (norvik::SizePair{"40,80", "40,80"}));
    // The river alone defaults to three bet sizes; the flop and turn share one two-size pair.
    EXPECT_EQ(c.river_bets, (norvik::SizePair{"20,40,80", "20,40,80"}));
    for (const auto* pair : {&c.flop_raises, &c.turn_raises, &c.river_raises})
        EXPECT_EQ(*pair, (norvik::SizePair{"60", "60"}));
    EXPECT_EQ(c.turn_donks, "40");
    EXPECT_EQ(c.river_donks, "40");
    EXPECT_EQ(c.max_raises_per_street, 2u);
    EXPECT_TRUE(c.last_raise_is_all_in);
    EXPECT_EQ(c.auto_all_in_threshold, 75.0f);
    EXPECT_EQ(c.rake_rate, 0.05f);
    EXPECT_EQ(c.rake_cap, 300.0f);
    EXPECT_EQ(c.max_iterations, 250u);
    EXPECT_EQ(c.target_exploit_pct, 0.3f);
    EXPECT_FALSE(c.use_compression);
    EXPECT_TRUE(c.bucket_fallback);
}

TEST(TreeConfig, CloneIsIndependent) {
    norvik::TreeConfig a;
    a.turn_bets[1] = "33, 75 ,x";  // kept exactly as typed
    norvik::TreeConfig b = a.clone();
    // Equality is checked before the edits, so the inequality at the end can come only from them.
    EXPECT_EQ(a, b);
    // One array element and one plain string change, which covers both kinds of member.
    b.turn_bets[1] = "50";
    b.river_donks += ",60";
    EXPECT_EQ(a.turn_bets[1], "33, 75 ,x");
    EXPECT_EQ(a.river_donks, "40");
    EXPECT_NE(a, b);
}

}  // namespace
