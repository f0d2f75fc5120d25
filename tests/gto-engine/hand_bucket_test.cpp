/*
 * Checks the grouping of hands into buckets by strength, first on fixed examples, then for targets
 * above the hand count, then by general rules on random lists. Strength 0 marks an impossible
 * hand. Possible hands are numbered from weakest to strongest with equal strengths together, and
 * impossible ones share one extra bucket after them.
 */
#include "gto-engine/src/hand_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace gto {
namespace {

using U16s = std::vector<std::uint16_t>;

TEST(HandBucket, Examples) {
    struct Case {
        const char* name;
        U16s strengths;
        std::uint32_t target;
        U16s buckets;
        std::uint64_t count;
    };
    // In the last row, six hands over three buckets give a minimum size of 2. The three 1s must
    // stay together, so bucket 0 takes all three, 2 and 3 fill bucket 1, and 4 is left alone in
    // bucket 2.
    const Case cases[] = {
        {"equal population by rank", {5, 1, 3, 2}, 2, {1, 0, 1, 0}, 2},
        {"equal strengths stay together", {4, 4, 4, 4}, 4, {0, 0, 0, 0}, 1},
        {"fewer buckets than the target", {1, 2, 2, 2, 3}, 5, {0, 1, 1, 1, 2}, 3},
        {"impossible hands get a bucket of their own", {0, 7, 0, 3}, 1, {1, 0, 1, 0}, 2},
        {"impossible hands after the possible ones", {0, 9, 2, 0, 5}, 3, {3, 2, 0, 3, 1}, 4},
        {"all impossible", {0, 0, 0}, 2, {0, 0, 0}, 1},
        {"no hands", {}, 3, {}, 0},
        {"one hand", {8}, 4, {0}, 1},
        {"target above the hand count", {3, 1, 2}, 50, {2, 0, 1}, 3},
        {"target 0 taken as 1", {3, 1, 2}, 0, {0, 0, 0}, 1},
        {"run crossing the size boundary", {1, 1, 1, 2, 3, 4}, 3, {0, 0, 0, 1, 1, 2}, 3},
    };
    for (const Case& c : cases) {
        const HandBuckets got = bucket_hands(c.strengths, c.target);
        EXPECT_EQ(got.buckets, c.buckets) << c.name;
        EXPECT_EQ(got.bucket_count, c.count) << c.name;
    }
}

TEST(HandBucket, TargetAboveHandCountActsAsHandCount) {
    const U16s s = {9, 4, 4, 1, 7, 2, 2, 8};
    const HandBuckets at_n = bucket_by_strength(s, std::uint32_t(s.size()));
    for (std::uint32_t k : {9u, 20u, 1000u}) {
        const HandBuckets big = bucket_by_strength(s, k);
        EXPECT_EQ(big.buckets, at_n.buckets) << k;
        EXPECT_EQ(big.bucket_count, at_n.bucket_count) << k;
    }
}

// The properties that make the buckets usable, checked over random strength lists with
// many ties and impossible hands.
TEST(HandBucket, RandomListsKeepTheBucketingRules) {
    // The fixed seed gives the same lists on each run, so a failing round can be repeated.
    std::mt19937 rng(17);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + rng() % 60;
        const std::uint32_t target = 1 + rng() % 12;
        // With levels at 1 every strength is 0, which covers the all-impossible list.
        const std::uint16_t levels = std::uint16_t(1 + rng() % 20);
        U16s s(n);
        for (auto& x : s) x = std::uint16_t(rng() % levels);  // 0 = impossible
        const HandBuckets got = bucket_hands(s, target);
        ASSERT_EQ(got.buckets.size(), n);

        std::vector<std::size_t> possible;
        for (std::size_t h = 0; h < n; ++h)
            if (s[h] > 0) possible.push_back(h);
        const bool mixed = !possible.empty() && possible.size() < n;
        // The extra bucket exists only when both kinds of hand occur, so only then is it taken off
        // before comparing with the target.
        const std::uint64_t real = mixed ? got.bucket_count - 1 : got.bucket_count;
        EXPECT_LE(real, std::max<std::uint64_t>(1, std::min<std::uint64_t>(target, n))) << round;

        std::vector<std::size_t> sizes(got.bucket_count, 0);
        for (std::size_t h = 0; h < n; ++h) {
            // Fatal on failure, because the bucket is used as an index into sizes next.
            ASSERT_LT(got.buckets[h], got.bucket_count) << round;
            ++sizes[got.buckets[h]];
            if (mixed && s[h] == 0) {
                EXPECT_EQ(got.buckets[h], real) << round;
            }
        }
        for (std::size_t b = 0; b < sizes.size(); ++b) EXPECT_GT(sizes[b], 0u) << "empty bucket " << b << ", round " << round;

        for (std::size_t a : possible)
            for (std::size_t b : possible) {
                if (s[a] == s[b]) {
                    EXPECT_EQ(got.buckets[a], got.buckets[b]) << "tie split, round " << round;
                } else if (s[a] < s[b]) {
                    EXPECT_LE(got.buckets[a], got.buckets[b]) << "not monotone, round " << round;
                }
            }

        // Every bucket of possible hands but the last holds at least the minimum size.
        if (!possible.empty()) {
            const std::size_t m = possible.size();
            // Division rounded up: 7 possible hands and target 3 give (7 + 3 - 1) / 3 = 3. The
            // last possible bucket is exempt below, as it takes what is left.
            const std::size_t min_size = (m + std::min<std::size_t>(target, m) - 1) / std::min<std::size_t>(target, m);
            for (std::size_t b = 0; b + 1 < real; ++b) EXPECT_GE(sizes[b], min_size) << round;
        }
    }
}

}  // namespace
}  // namespace gto
