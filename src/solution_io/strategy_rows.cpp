/*
 * Turns a node's strategy sums into bytes. quantize_strategy_row first spreads a per-bucket row
 * over the hands if a usable map is given, then scales each hand's actions to 255 and gives the
 * last action the remainder.
 */
#include "src/solution_io/strategy_rows.h"

#include <cmath>

namespace norvik {

namespace {

uint8_t quantize_one(double x) {
    // Written as a negated test because every comparison with NaN is false.
    if (!(x > 0.0)) return 0;  // negative and NaN
    double r = std::round(x);   // halves away from zero
    return r >= 255.0 ? 255 : uint8_t(r);
}

}  // namespace

std::vector<uint8_t> quantize_strategy_row(std::span<const float> sums, bool is_decision, size_t num_actions,
                                           const BucketMap* buckets) {
    std::vector<float> expanded;
    std::span<const float> row = sums;
    size_t n = sums.size();
    // With 6 sums and 3 buckets there are 2 actions, and a hand in bucket 2 takes sums[2] and
    // sums[5].
    if (is_decision && buckets && buckets->bucket_count > 0 && n > 0 && n % buckets->bucket_count == 0) {
        const size_t b = buckets->bucket_count;
        const size_t a_count = n / b;
        const size_t h_count = buckets->bucket_of_hand.size();
        expanded.assign(a_count * h_count, 0.0f);
        for (size_t a = 0; a < a_count; ++a) {
            for (size_t h = 0; h < h_count; ++h) {
                size_t bucket = buckets->bucket_of_hand[h];
                // A bucket id past the count has no value; such a hand keeps 0.
                expanded[a * h_count + h] = bucket < b ? sums[a * b + bucket] : 0.0f;
            }
        }
        row = expanded;
        n = expanded.size();
    }
    if (!is_decision || n == 0 || num_actions == 0 || n % num_actions != 0) return {};

    const size_t a_count = num_actions;
    const size_t h_count = n / a_count;
    std::vector<uint8_t> out(n, 0);
    if (a_count == 1) {
        for (size_t h = 0; h < h_count; ++h) out[h] = row[h] > 0.0f ? 255 : 0;
        return out;
    }
    for (size_t h = 0; h < h_count; ++h) {
        double sum = 0.0;
        for (size_t a = 0; a < a_count; ++a) sum += double(row[a * h_count + h]);
        // A hand without a positive sum keeps its zero bytes, which also avoids dividing by zero.
        if (!(sum > 0.0)) continue;
        const double scale = 255.0 / sum;
        uint32_t total = 0;
        for (size_t a = 0; a + 1 < a_count; ++a) {
            uint8_t q = quantize_one(scale * double(row[a * h_count + h]));
            out[a * h_count + h] = q;
            total = total > UINT32_MAX - q ? UINT32_MAX : total + q;
        }
        // Sums 1, 1, 2 scale to 63.75, 63.75 and give 64, 64, 127. Sums 1, 1, 0 give 128, 128,
        // already 256, so the last byte is 0.
        out[(a_count - 1) * h_count + h] = total <= 255 ? uint8_t(255 - total) : 0;
    }
    return out;
}

}  // namespace norvik
