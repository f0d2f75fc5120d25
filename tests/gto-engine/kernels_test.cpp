// Row kernels: the eight-lane paths against their scalar twins (bit for bit) and against
// plain reference loops written from the update formulas.
#include "gto-engine/src/cfr/kernels.h"

#include "common/result.h"
#include "gto-engine/src/cfr/lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace {

using gto::lanes::set_force_scalar;

// Forces the scalar path for one scope. The destructor also runs when an exception leaves the
// scope, so the global switch cannot stay on for later tests. It clears the switch and does not
// put back an earlier value, so an inner guard that ends would also end the effect of an outer
// one.
struct ScalarGuard {
    explicit ScalarGuard(bool on) { set_force_scalar(on); }
    ~ScalarGuard() { set_force_scalar(false); }
};

// Random rows with the awkward values mixed in: exact zeros, negatives, NaN.
std::vector<float> random_row(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Six of the nine cases fall through to an ordinary draw. Case 2 gives NaN for odd seeds
        // and a tiny positive number for even ones, so rows with an even seed hold no NaN.
        switch (rng() % 9) {
            case 0: v[i] = 0.0f; break;
            case 1: v[i] = -0.0f; break;
            case 2: v[i] = (seed & 1) ? std::numeric_limits<float>::quiet_NaN() : 1e-30f; break;
            default: v[i] = d(rng);
        }
    }
    return v;
}

// Compares bit patterns because float equality would fail on a NaN that matches itself and would
// pass 0.0 against -0.0. A NaN must therefore agree in sign and payload too.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    return true;
}

// Covers the empty row, rows shorter than eight lanes, exact multiples, and full vectors with a
// remainder: 23 is 2 * 8 + 7 and 131 is 16 * 8 + 3.
const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 23, 64, 131};

// Runs `op` on copies of the same inputs through both paths and the reference.
template <typename Op, typename Ref>
void check_all_paths(const char* name, Op op, Ref ref) {
    for (std::size_t n : kLengths) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            // The offsets 10 and 20 keep the parity of the seed, so with seeds 1 and 3 all three
            // rows may hold NaN, and with seeds 2 and 4 none does.
            std::vector<float> x = random_row(n, seed), y = random_row(n, seed + 10), z = random_row(n, seed + 20);
            // The kernels update their first argument in place, so each path needs its own copy of
            // x, while y and z are shared.
            std::vector<float> fast = x, scalar = x, expect = x;
            op(fast, y, z);
            {
                // The inner block ends the guard before the next round, whose first call must
                // again be free to take the vector path.
                ScalarGuard g(true);
                op(scalar, y, z);
            }
            for (std::size_t i = 0; i < n; ++i) expect[i] = ref(x[i], y[i], z[i]);
            EXPECT_TRUE(same_bits(fast, scalar)) << name << " n=" << n << " seed=" << seed;
            EXPECT_TRUE(same_bits(scalar, expect)) << name << " n=" << n << " seed=" << seed;
        }
    }
}

TEST(RowKernels, MatchScalarTwinsAndFormulas) {
    const float pos = 0.7388f, neg = 0.5f, w = 0.25f;
    check_all_paths(
        "dcfr_row", [&](auto& r, auto& c, auto& v) { gto::dcfr_row(r, c, v, pos, neg); },
        [&](float r, float c, float v) {
            // The references spell out each operation in order, since the comparison is bitwise. A
            // fused multiply-add rounds once instead of twice and can change the last bit. With r
            // = 2, c = 1 and v = 0.5 the result is 0.5 + 1.4776 = 1.9776.
            const float inst = c - v;
            const float d = r * (r > 0.0f ? pos : neg);
            return inst + d;
        });
    check_all_paths(
        "dcfr_plus_row", [&](auto& r, auto& c, auto& v) { gto::dcfr_plus_row(r, c, v, pos); },
        [&](float r, float c, float v) {
            const float inst = c - v;
            const float d = pos * r;
            const float s = inst + d;
            // The test is written so that NaN and -0.0 fail it and become +0.0. With r = 1, c = 0
            // and v = 2 the sum is -2 + 0.7388 = -1.2612, which is also stored as zero.
            return s > 0.0f ? s : 0.0f;
        });
    check_all_paths(
        "cfr_plus_row", [&](auto& r, auto& c, auto& v) { gto::cfr_plus_row(r, c, v); },
        [&](float r, float c, float v) {
            // Here c is added before v is taken away, unlike in the two discounted kernels, and
            // the order shows in the bits. With r = 16777216 and c = v = 1, this order gives
            // 16777215, whereas r + (c - v) gives 16777216.
            const float s = r + c;
            const float t = s - v;
            return t > 0.0f ? t : 0.0f;
        });
    check_all_paths(
        "strategy_sum_row", [&](auto& s, auto& q, auto& sg) { gto::strategy_sum_row(s, q, sg, w); },
        [&](float s, float q, float sg) {
            // The weight applies to the old sum, not to the new term: s = 4, q = 0.5 and sg = 0.5
            // give 1 + 0.25 = 1.25.
            const float a = w * s;
            const float b = q * sg;
            return a + b;
        });
    // This kernel takes two rows, so the third one from the harness is left unused.
    check_all_paths(
        "scale_in_place", [&](auto& x, auto& y, auto&) { gto::scale_in_place(x, y); },
        [](float x, float y, float) { return x * y; });
    check_all_paths(
        "accumulate", [&](auto& x, auto& y, auto&) { gto::accumulate(x, y); },
        [](float x, float y, float) { return x + y; });
    check_all_paths(
        "accumulate_weighted", [&](auto& x, auto& y, auto& z) { gto::accumulate_weighted(x, y, z); },
        [](float x, float y, float z) {
            const float p = y * z;
            return x + p;
        });
}

TEST(RowKernels, ZeroRegretTakesNegativeDiscount) {
    std::vector<float> r = {0.0f, 2.0f, -2.0f}, c = {0.0f, 0.0f, 0.0f}, v = {0.0f, 0.0f, 0.0f};
    // With c and v at zero the instant regret vanishes and only the discount is left. Multiplying
    // by 2 or 0.5 is exact in binary floating point, so the results can be compared with plain
    // equality.
    gto::dcfr_row(r, c, v, 0.9f, 0.5f);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 1.8f);
    EXPECT_EQ(r[2], -1.0f);
}

// A row's tail is stored lane by lane: every tail length writes its own entries and not the
// next one, on the AVX-512 and the AVX2 body.
TEST(RowKernels, TailStoresStopAtTheRowsEnd) {
    for (bool avx2_only : {false, true}) {
        gto::lanes::set_force_avx2(avx2_only);
        // Lengths 1 to 33 reach every remainder of both eight and sixteen lanes, with zero, one
        // and two full sixteen-lane blocks before it.
        for (std::size_t n = 1; n <= 33; ++n) {
            std::vector<float> x(n + 1, 1.0f), y(n + 1, 2.0f);
            // The extra entry lies inside the allocation but outside the spans passed below. Since
            // both rows hold -7 there, a store that ran over would leave -14 in x and be noticed.
            x[n] = y[n] = -7.0f;
            gto::accumulate(std::span<float>(x).first(n), std::span<const float>(y).first(n));
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(x[i], 3.0f) << "n=" << n << " i=" << i;
            EXPECT_EQ(x[n], -7.0f) << "n=" << n << " avx2 only " << avx2_only;
        }
    }
    // The switch is global, so it must be cleared for the tests that follow in the same process.
    gto::lanes::set_force_avx2(false);
}

TEST(RowKernels, LengthMismatchPanics) {
    std::vector<float> a(4), b(5);
    EXPECT_THROW(gto::dcfr_row(a, b, a, 1, 1), norvik::Panic);
    EXPECT_THROW(gto::dcfr_plus_row(a, a, b, 1), norvik::Panic);
    EXPECT_THROW(gto::cfr_plus_row(a, b, a), norvik::Panic);
    EXPECT_THROW(gto::strategy_sum_row(a, a, b, 1), norvik::Panic);
    EXPECT_THROW(gto::scale_in_place(a, b), norvik::Panic);
    EXPECT_THROW(gto::accumulate(a, b), norvik::Panic);
    EXPECT_THROW(gto::accumulate_weighted(a, a, b), norvik::Panic);
    // The rule here is width times actions: 3 * 2 needs six entries and the row has four.
    EXPECT_THROW(gto::regret_match(a, 3, 2), norvik::Panic);
}

// Reference: per column, positive parts over their sum in action order, else 1/n.
std::vector<float> reference_match(const std::vector<float>& r, std::size_t width, std::size_t n, bool positive) {
    std::vector<float> out(r.size());
    // Rows are stored action by action, so one column is read with a stride of width. With width
    // 4, action 2 of column 1 sits at index 9.
    for (std::size_t h = 0; h < width; ++h) {
        float sum = 0.0f;
        // With `positive` set, negatives and NaN count as zero. Without it, entries pass
        // unchanged, so the caller must supply rows free of NaN and negatives.
        auto part = [&](float x) { return positive ? (x > 0.0f ? x : 0.0f) : x; };
        for (std::size_t a = 0; a < n; ++a) sum = sum + part(r[a * width + h]);
        for (std::size_t a = 0; a < n; ++a)
            out[a * width + h] = sum > 0.0f ? part(r[a * width + h]) / sum : 1.0f / float(n);
    }
    return out;
}

TEST(RegretMatch, MatchesScalarTwinAndReference) {
    // The AVX-512 body where the processor has it, then the AVX2 one.
    for (bool avx2_only : {false, true})
    for (std::size_t width : kLengths) {
        gto::lanes::set_force_avx2(avx2_only);
        for (std::size_t n : {1, 2, 3, 5}) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                // The seed is even for some pairs and odd for others (8 for seed 1 with one
                // action, 9 with two), so rows with and without NaN both occur.
                std::vector<float> row = random_row(width * n, seed * 7 + uint32_t(n));
                std::vector<float> fast(row.size()), scalar(row.size());
                gto::regret_match(row, width, n, fast);
                gto::regret_match_scalar(row, width, n, scalar);
                EXPECT_TRUE(same_bits(fast, scalar)) << "width=" << width << " n=" << n << " seed=" << seed;
                EXPECT_TRUE(same_bits(scalar, reference_match(row, width, n, true)))
                    << "width=" << width << " n=" << n << " seed=" << seed;
                // With the children's reaches formed in the same pass, on every body: σ keeps
                // its bits (`scalar`, just formed) and each child's reach is product_into's.
                std::vector<float> reach = random_row(width, seed + 40);
                // Makes the row usable as reaches, which are finite and not negative; this also
                // turns -0.0 into +0.0.
                for (float& x : reach) x = std::isnan(x) ? 0.25f : std::fabs(x);
                // The lambda captures `row` and `scalar` by reference and both are overwritten
                // further down. Each call must therefore come right after `scalar` was filled by
                // the scalar twin of the kernel passed in.
                const auto expect_with_reaches = [&](auto kernel, const char* what) {
                    std::vector<float> want(row.size()), part(width);
                    for (std::size_t a = 0; a < n; ++a) {
                        gto::product_into(part, reach, std::span<const float>(scalar).subspan(a * width, width));
                        std::copy(part.begin(), part.end(), want.begin() + std::ptrdiff_t(a * width));
                    }
                    for (bool scalar_body : {false, true}) {
                        ScalarGuard guard(scalar_body);
                        std::vector<float> sigma(row.size()), child(row.size());
                        kernel(row, width, n, reach, sigma, child);
                        EXPECT_TRUE(same_bits(sigma, scalar) && same_bits(child, want))
                            << what << " width=" << width << " n=" << n << " scalar=" << scalar_body;
                    }
                };
                expect_with_reaches(gto::regret_match_with_reaches, "match with reaches");
                // Without σ stored, the children's reaches keep the same bits.
                for (bool scalar_body : {false, true}) {
                    ScalarGuard guard(scalar_body);
                    // Prefilling with -1 exposes entries the kernel fails to write, because a
                    // product of a reach and a probability is not negative.
                    std::vector<float> with(row.size()), sigma(row.size()), only(row.size(), -1.0f);
                    gto::regret_match_with_reaches(row, width, n, reach, sigma, with);
                    gto::regret_match_reaches_only(row, width, n, reach, only);
                    EXPECT_TRUE(same_bits(only, with)) << "reaches only width=" << width << " n=" << n;
                }

                // Strategy sums are never negative; NaN-free rows compare with the reference.
                for (float& x : row) x = std::isnan(x) ? 0.5f : std::fabs(x);
                gto::normalize_strategy_sums(row, width, n, fast);
                gto::normalize_strategy_sums_scalar(row, width, n, scalar);
                EXPECT_TRUE(same_bits(fast, scalar)) << "avg width=" << width << " n=" << n;
                EXPECT_TRUE(same_bits(scalar, reference_match(row, width, n, false))) << "avg width=" << width;
                expect_with_reaches(gto::normalize_strategy_sums_with_reaches, "averages with reaches");
            }
        }
    }
    gto::lanes::set_force_avx2(false);
}

TEST(RegretMatch, NonPositiveColumnsPlayUniformly) {
    // Three actions, four hands (columns): all zero, all negative, one NaN and one positive,
    // and a plain positive mix.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> row = {0.0f, -1.0f, nan,  1.0f,   //
                              0.0f, -2.0f, 2.0f, 3.0f,   //
                              0.0f, -3.0f, -1.f, 0.0f};
    const std::vector<float> s = gto::regret_match(row, 4, 3);
    // Divided in float, as the uniform share 1/n is, so that the bits agree.
    const float third = 1.0f / 3.0f;
    const std::vector<float> expect = {third, third, 0.0f, 0.25f,  //
                                       third, third, 1.0f, 0.75f,  //
                                       third, third, 0.0f, 0.0f};
    EXPECT_TRUE(same_bits(s, expect));
}

}  // namespace
