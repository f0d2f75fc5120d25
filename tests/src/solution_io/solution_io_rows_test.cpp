// Quantised strategy rows: the rounding and remainder rules hand by hand, the bucket
// expansion, and that bytes read back as b / 255 quantise to themselves.
#include "src/solution_io/strategy_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace norvik;

namespace {

using Bytes = std::vector<uint8_t>;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One hand's sums over its actions (a row of width 1).
TEST(SolutionIoRows, OneHandFollowsTheRoundingAndRemainderRules) {
    struct Row {
        const char* name;
        std::vector<float> sums;
        Bytes want;
    } rows[] = {
        {"2 1 1", {2, 1, 1}, {128, 64, 63}},
        {"1 1 0 overshoots", {1, 1, 0}, {128, 128, 0}},
        {"1 0", {1, 0}, {255, 0}},
        {"0 1", {0, 1}, {0, 255}},
        {"all zero", {0, 0, 0}, {0, 0, 0}},
        {"NaN sum", {kNaN, 1}, {0, 0}},
        {"negative sum", {-1, -2}, {0, 0}},
        {"negative entry", {-1, 3}, {0, 255}},
        {"tiny values", {1e-30f, 3e-30f}, {64, 191}},
        {"huge values", {3e38f, 3e38f}, {128, 127}},
        {"single action positive", {0.5f}, {255}},
        {"single action zero", {0}, {0}},
        {"single action negative", {-1}, {0}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(quantize_strategy_row(r.sums, true, r.sums.size()), r.want) << r.name;
    }
}

TEST(SolutionIoRows, RowsAreActionMajorAndEmptyWhereTheNodeHasNone) {
    // Two actions, three hands: hand h at a * 3 + h.
    std::vector<float> sums = {1, 0, 3, 0, 1, 1};
    EXPECT_EQ(quantize_strategy_row(sums, true, 2), (Bytes{255, 0, 191, 0, 255, 64}));
    EXPECT_TRUE(quantize_strategy_row(sums, false, 2).empty()) << "not a decision node";
    EXPECT_TRUE(quantize_strategy_row({}, true, 2).empty()) << "empty row";
    EXPECT_TRUE(quantize_strategy_row(std::vector<float>(10, 1.0f), true, 3).empty()) << "10 values, 3 actions";
    EXPECT_TRUE(quantize_strategy_row(sums, true, 0).empty()) << "no actions";
}

TEST(SolutionIoRows, BucketedRowsExpandToHands) {
    // 2 actions × 3 buckets; 5 hands in buckets 0 1 2 1 0.
    std::vector<float> sums = {1, 0, 2, 1, 1, 2};
    std::vector<uint16_t> map = {0, 1, 2, 1, 0};
    BucketMap b{map, 3};
    Bytes got = quantize_strategy_row(sums, true, 2, &b);
    ASSERT_EQ(got.size(), 10u);
    Bytes per_bucket = quantize_strategy_row(sums, true, 2);  // 3 "hands" = buckets
    for (size_t h = 0; h < 5; ++h) {
        for (size_t a = 0; a < 2; ++a) EXPECT_EQ(got[a * 5 + h], per_bucket[a * 3 + map[h]]) << h << "," << a;
    }
    // A row that is not a multiple of the bucket count stays as it is.
    std::vector<float> odd = {1, 0, 2, 1};
    EXPECT_EQ(quantize_strategy_row(odd, true, 2, &b), quantize_strategy_row(odd, true, 2));
}

TEST(SolutionIoRows, BytesReadBackQuantiseToThemselvesWhenTheySumTo255) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        const size_t actions = 2 + trial % 4;
        // Random bytes summing to 255: cut points in 0..255.
        std::vector<int> cuts = {0, 255};
        for (size_t i = 0; i + 1 < actions; ++i) cuts.push_back(int(rng() % 256));
        std::sort(cuts.begin(), cuts.end());
        Bytes want;
        std::vector<float> back;
        for (size_t i = 0; i < actions; ++i) {
            want.push_back(uint8_t(cuts[i + 1] - cuts[i]));
            back.push_back(float(want.back()) / 255.0f);
        }
        ASSERT_EQ(quantize_strategy_row(back, true, actions), want) << "trial " << trial;
    }
}

}  // namespace
