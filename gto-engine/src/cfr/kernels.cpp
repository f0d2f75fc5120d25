/*
 * Turns action-major rows of regrets or strategy sums into per-column strategies, and applies the
 * per-row updates that feed those rows. Each entry point first checks its span lengths, since the
 * bodies below work on raw pointers with no bounds of their own. The strategy functions then pick
 * the AVX-512, AVX2 or scalar matcher here, with template flags choosing whether negatives are
 * clipped and which outputs are written. The update functions hand their pointers to the helpers
 * in `lanes`, which choose their own body. Nothing is kept between calls apart from the
 * process-wide switches those choices read.
 */
#include "gto-engine/src/cfr/kernels.h"

#include "common/result.h"
#include "gto-engine/src/cfr/lanes.h"

namespace gto {
namespace {

// Both rows must hold exactly width × n entries: 3 actions over 13 columns need 39 in each.
void check_row(const char* what, std::size_t row, std::size_t out, std::size_t width, std::size_t n) {
    if (row != width * n || out != width * n)
        norvik::panic("{}: row of {} and output of {} entries for {} actions × {} columns", what, row, out, n, width);
}

void check_len(const char* what, std::size_t a, std::size_t b) {
    if (a != b) norvik::panic("{}: length mismatch ({} vs {})", what, a, b);
}

// Both matchers walk the row one block of columns at a time so each column's sum stays in
// a register and the row is read twice from cache; the sum runs in action order.
// With `reach`, each σ entry is also multiplied into `child` (reach[h] × σ, product_into's
// bits), so the forward pass needs no second pass over σ for its children's reaches.
template <bool Positive>
void match_scalar(const float* r, std::size_t width, std::size_t n, float* out, const float* reach = nullptr,
                  float* child = nullptr) {
    // Callers return early when n is 0, so this divides by at least 1.
    const float uniform = 1.0f / float(n);
    for (std::size_t h = 0; h < width; ++h) {
        // Starting from +0 and adding in action order fixes the rounding; the vector bodies do the
        // same, and another order could change the last bits.
        float sum = 0.0f;
        for (std::size_t a = 0; a < n; ++a) {
            const float x = r[a * width + h];
            sum = sum + (Positive ? lanes::max_like(x, 0.0f) : x);
        }
        for (std::size_t a = 0; a < n; ++a) {
            const float x = r[a * width + h];
            // A NaN sum fails the comparison and takes the uniform branch, as does a zero or
            // negative one. For regrets 3, -1, 1 the clipped sum is 4 and σ is 0.75, 0, 0.25.
            const float sigma = sum > 0.0f ? (Positive ? lanes::max_like(x, 0.0f) : x) / sum : uniform;
            // `out` is null when the caller wants only the children's reaches.
            if (out) out[a * width + h] = sigma;
            // With reach 0.5, the σ values 0.75, 0, 0.25 give child reaches 0.375, 0, 0.125.
            if (reach) child[a * width + h] = reach[h] * sigma;
        }
    }
}

template <bool Positive>
NORVIK_AVX2 inline __m256 part8(__m256 x) {
    // Zero must stay the second operand: the max instruction returns that one when a lane is NaN,
    // so a NaN regret counts as 0.
    return Positive ? lanes::avx2::max_like(x, _mm256_setzero_ps()) : x;
}

// `kReach` and `kSigma` settle at compile time which outputs exist. `reach` and `child` may be
// null only without `kReach`, and `out` only without `kSigma`.
template <bool Positive, bool kReach = false, bool kSigma = true>
NORVIK_AVX2 void match_avx2(const float* r, std::size_t width, std::size_t n, float* out,
                            const float* reach = nullptr, float* child = nullptr) {
    using namespace lanes::avx2;
    const __m256 zero = _mm256_setzero_ps();
    const __m256 uniform = _mm256_set1_ps(1.0f / float(n));
    lanes::prefetch_lines(r, width * n * sizeof(float));
    std::size_t h = 0;
    // Columns advance in blocks of eight while the inner loops stride by `width` across actions.
    // Row starts need not be aligned, which is why `load8` and `store8` use unaligned accesses.
    for (; h + lanes::kLanes <= width; h += lanes::kLanes) {
        __m256 sum = zero;
        for (std::size_t a = 0; a < n; ++a) sum = _mm256_add_ps(sum, part8<Positive>(load8(r + a * width + h)));
        const __m256 x = kReach ? load8(reach + h) : zero;
        for (std::size_t a = 0; a < n; ++a) {
            // The division runs in every lane, even where the sum is 0; the infinity or NaN it
            // yields there is dropped by the select in favour of 1/n.
            const __m256 sigma =
                select_positive(sum, _mm256_div_ps(part8<Positive>(load8(r + a * width + h)), sum), uniform);
            if constexpr (kSigma) store8(out + a * width + h, sigma);
            if constexpr (kReach) store8(child + a * width + h, _mm256_mul_ps(x, sigma));
        }
    }
    // For width 13 the loop above covers columns 0 to 7 and this covers the last 5. The mask
    // matters on stores: the next action's entries begin right after this one's, so a full
    // eight-lane store would overwrite them.
    if (h < width) {
        const __m256i m = tail_mask(width - h);
        __m256 sum = zero;
        for (std::size_t a = 0; a < n; ++a) sum = _mm256_add_ps(sum, part8<Positive>(load_tail(r + a * width + h, m)));
        const __m256 x = kReach ? load_tail(reach + h, m) : zero;
        for (std::size_t a = 0; a < n; ++a) {
            // Disabled lanes load a sum of 0 and so pick `uniform`, but `store_tail` leaves them
            // unwritten.
            const __m256 sigma = select_positive(
                sum, _mm256_div_ps(part8<Positive>(load_tail(r + a * width + h, m)), sum), uniform);
            if constexpr (kSigma) store_tail(out + a * width + h, m, sigma);
            if constexpr (kReach) store_tail(child + a * width + h, m, _mm256_mul_ps(x, sigma));
        }
    }
}

template <bool Positive>
NORVIK_AVX512 inline __m512 part16(__m512 x) {
    // The all-ones mask keeps all sixteen lanes, so this is a plain max with the same NaN-to-0
    // operand order as `part8`.
    return Positive ? _mm512_maskz_max_ps(0xFFFF, x, _mm512_setzero_ps()) : x;
}

// match_avx2 sixteen columns at a time: the same operations per column.
template <bool Positive, bool kReach = false, bool kSigma = true>
NORVIK_AVX512 void match_avx512(const float* r, std::size_t width, std::size_t n, float* out,
                                const float* reach = nullptr, float* child = nullptr) {
    using namespace lanes::avx512;
    const __m512 uniform = _mm512_set1_ps(1.0f / float(n));
    lanes::prefetch_lines(r, width * n * sizeof(float));
    std::size_t h = 0;
    // Rows narrower than 16 skip this loop and are handled wholly by the masked tail.
    for (; h + kWide <= width; h += kWide) {
        __m512 sum = _mm512_setzero_ps();
        for (std::size_t a = 0; a < n; ++a) sum = _mm512_add_ps(sum, part16<Positive>(load16(r + a * width + h)));
        const __m512 x = kReach ? load16(reach + h) : _mm512_setzero_ps();
        for (std::size_t a = 0; a < n; ++a) {
            const __m512 sigma =
                select_positive(sum, _mm512_div_ps(part16<Positive>(load16(r + a * width + h)), sum), uniform);
            if constexpr (kSigma) store16(out + a * width + h, sigma);
            if constexpr (kReach) store16(child + a * width + h, _mm512_mul_ps(x, sigma));
        }
    }
    if (h < width) {
        // Width 13 gives a remainder of 13 and the mask 0x1FFF, thirteen low bits set.
        const __mmask16 m = tail_mask(width - h);
        __m512 sum = _mm512_setzero_ps();
        for (std::size_t a = 0; a < n; ++a) sum = _mm512_add_ps(sum, part16<Positive>(load_tail(r + a * width + h, m)));
        const __m512 x = kReach ? load_tail(reach + h, m) : _mm512_setzero_ps();
        for (std::size_t a = 0; a < n; ++a) {
            const __m512 sigma = select_positive(
                sum, _mm512_div_ps(part16<Positive>(load_tail(r + a * width + h, m)), sum), uniform);
            if constexpr (kSigma) store_tail(out + a * width + h, m, sigma);
            if constexpr (kReach) store_tail(child + a * width + h, m, _mm512_mul_ps(x, sigma));
        }
    }
}

// The matchers with the children's reaches formed in the same pass, on the body the
// processor and the switches allow.
template <bool Positive>
void match_with_reaches(const char* what, std::span<const float> row, std::size_t width, std::size_t n,
                        std::span<const float> reach, std::span<float> out, std::span<float> child) {
    // The lengths are checked before the empty-input return, so a non-empty row passed with n = 0
    // still panics.
    check_row(what, row.size(), out.size(), width, n);
    check_len(what, child.size(), out.size());
    check_len(what, reach.size(), width);
    if (n == 0 || width == 0) return;
    // The widest body is tested first because `use_avx512` implies `use_avx2`; in the reverse
    // order the AVX-512 branch could not be reached.
    if (lanes::use_avx512())
        match_avx512<Positive, true>(row.data(), width, n, out.data(), reach.data(), child.data());
    else if (lanes::use_avx2())
        match_avx2<Positive, true>(row.data(), width, n, out.data(), reach.data(), child.data());
    else
        match_scalar<Positive>(row.data(), width, n, out.data(), reach.data(), child.data());
}

}  // namespace

// Writes σ only: the default flags leave out the reach multiplication, and the null `reach` is not
// read.
void regret_match(std::span<const float> row, std::size_t width, std::size_t n, std::span<float> out) {
    check_row("regret_match", row.size(), out.size(), width, n);
    if (n == 0 || width == 0) return;
    if (lanes::use_avx512())
        match_avx512<true>(row.data(), width, n, out.data());
    else if (lanes::use_avx2())
        match_avx2<true>(row.data(), width, n, out.data());
    else
        match_scalar<true>(row.data(), width, n, out.data());
}

void regret_match_with_reaches(std::span<const float> row, std::size_t width, std::size_t n,
                               std::span<const float> reach, std::span<float> out, std::span<float> child_reach) {
    match_with_reaches<true>("regret_match_with_reaches", row, width, n, reach, out, child_reach);
}

// `child_reach` takes the place of the output in the length check, since there is no σ row to
// measure.
void regret_match_reaches_only(std::span<const float> row, std::size_t width, std::size_t n,
                               std::span<const float> reach, std::span<float> child_reach) {
    constexpr const char* what = "regret_match_reaches_only";
    check_row(what, row.size(), child_reach.size(), width, n);
    check_len(what, reach.size(), width);
    if (n == 0 || width == 0) return;
    // With `kSigma` false the σ stores are compiled out, so the null `out` is never dereferenced.
    if (lanes::use_avx512())
        match_avx512<true, true, false>(row.data(), width, n, nullptr, reach.data(), child_reach.data());
    else if (lanes::use_avx2())
        match_avx2<true, true, false>(row.data(), width, n, nullptr, reach.data(), child_reach.data());
    else
        match_scalar<true>(row.data(), width, n, nullptr, reach.data(), child_reach.data());
}

std::vector<float> regret_match(std::span<const float> row, std::size_t width, std::size_t n) {
    // Sized from width and n, not from `row`, so a wrong row length is still caught by the call
    // below.
    std::vector<float> out(width * n);
    regret_match(row, width, n, out);
    return out;
}

// Skips the dispatch and runs the scalar body whatever the switches say. Its panics carry the name
// `regret_match`.
void regret_match_scalar(std::span<const float> row, std::size_t width, std::size_t n, std::span<float> out) {
    check_row("regret_match", row.size(), out.size(), width, n);
    if (n == 0 || width == 0) return;
    match_scalar<true>(row.data(), width, n, out.data());
}

// Unlike regret matching, negatives are not clipped: entries 3 and -1 sum to 2 and give 1.5 and
// -0.5. Entries 1 and 3 give 0.25 and 0.75.
void normalize_strategy_sums(std::span<const float> row, std::size_t width, std::size_t n, std::span<float> out) {
    check_row("normalize_strategy_sums", row.size(), out.size(), width, n);
    if (n == 0 || width == 0) return;
    if (lanes::use_avx512())
        match_avx512<false>(row.data(), width, n, out.data());
    else if (lanes::use_avx2())
        match_avx2<false>(row.data(), width, n, out.data());
    else
        match_scalar<false>(row.data(), width, n, out.data());
}

void normalize_strategy_sums_with_reaches(std::span<const float> row, std::size_t width, std::size_t n,
                                          std::span<const float> reach, std::span<float> out,
                                          std::span<float> child_reach) {
    match_with_reaches<false>("normalize_strategy_sums_with_reaches", row, width, n, reach, out, child_reach);
}

void normalize_strategy_sums_scalar(std::span<const float> row, std::size_t width, std::size_t n,
                                    std::span<float> out) {
    check_row("normalize_strategy_sums", row.size(), out.size(), width, n);
    if (n == 0 || width == 0) return;
    match_scalar<false>(row.data(), width, n, out.data());
}

// The sign of the old regret, not the new one, picks the factor, and an old value of 0 takes
// `neg`. With c = 3, v = 1, pos = 0.5 and neg = 0.25, r = 4 becomes 2 + 2 = 4 and r = -4 becomes 2
// - 1 = 1.
void dcfr_row(std::span<float> r, std::span<const float> c, std::span<const float> v, float pos, float neg) {
    check_len("dcfr_row", r.size(), c.size());
    check_len("dcfr_row", r.size(), v.size());
    lanes::dcfr(r.data(), c.data(), v.data(), pos, neg, r.size());
}

// One factor is enough because the clip leaves no negative regrets behind. With r = 2, c = 1, v =
// 4 and pos = 0.5 the total is -3 + 1 = -2, stored as 0.
void dcfr_plus_row(std::span<float> r, std::span<const float> c, std::span<const float> v, float pos) {
    check_len("dcfr_plus_row", r.size(), c.size());
    check_len("dcfr_plus_row", r.size(), v.size());
    lanes::dcfr_plus(r.data(), c.data(), v.data(), pos, r.size());
}

// Adds c to r before subtracting v, whereas `dcfr_plus_row` forms c − v first, so with pos = 1 the
// two can still round differently.
void cfr_plus_row(std::span<float> r, std::span<const float> c, std::span<const float> v) {
    check_len("cfr_plus_row", r.size(), c.size());
    check_len("cfr_plus_row", r.size(), v.size());
    lanes::cfr_plus(r.data(), c.data(), v.data(), r.size());
}

void strategy_sum_row(std::span<float> s, std::span<const float> q, std::span<const float> sigma, float w) {
    check_len("strategy_sum_row", s.size(), q.size());
    check_len("strategy_sum_row", s.size(), sigma.size());
    lanes::decay_add_product(s.data(), q.data(), sigma.data(), w, s.size());
}

void scale_in_place(std::span<float> x, std::span<const float> y) {
    check_len("scale_in_place", x.size(), y.size());
    lanes::mul_into(x.data(), y.data(), x.size());
}

// The matchers' child reaches must equal these products bit for bit, so a change to the
// multiplication here has to be mirrored there.
void product_into(std::span<float> out, std::span<const float> x, std::span<const float> y) {
    check_len("product_into", out.size(), x.size());
    check_len("product_into", out.size(), y.size());
    lanes::product(out.data(), x.data(), y.data(), out.size());
}

void accumulate(std::span<float> x, std::span<const float> y) {
    check_len("accumulate", x.size(), y.size());
    lanes::add_into(x.data(), y.data(), x.size());
}

// The product is rounded before the addition in each body; a fused multiply-add would round once
// and break the match between paths.
void accumulate_weighted(std::span<float> x, std::span<const float> y, std::span<const float> z) {
    check_len("accumulate_weighted", x.size(), y.size());
    check_len("accumulate_weighted", x.size(), z.size());
    lanes::add_product(x.data(), y.data(), z.data(), x.size());
}

}  // namespace gto
