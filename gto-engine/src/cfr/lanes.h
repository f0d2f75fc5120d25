// Eight-lane row helpers shared by every hot kernel of the engine.
//
// The build targets plain x86-64 so the binary starts on any machine; the AVX2 bodies are
// compiled per function through target attributes and chosen at run time by one cached
// CPU check. Every operation has a scalar twin that performs the same IEEE operations in
// the same order (no fused multiply-add, products rounded before additions), so the two
// paths agree bit for bit and tests compare them directly. Tails shorter than eight lanes
// go through masked loads and stores instead of a scalar remainder loop.
//
// Writing a new kernel: give it a `_scalar` body and a NORVIK_AVX2 body that walks full
// blocks with `load8`/`store8` and finishes with `tail_mask`, `load_tail`, `store_tail`;
// dispatch on `use_avx2()`.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#define NORVIK_AVX2 __attribute__((target("avx2")))
// For the few kernels whose eight f64 lanes fill one 512-bit register.
#define NORVIK_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

namespace gto::lanes {

inline constexpr std::size_t kLanes = 8;

// True when the processor executes AVX2; probed once per process.
inline bool avx2_available() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return ok;
}

// Process-wide switch that routes every dispatching helper to its scalar twin
// (benchmarks and tests compare the two paths through it).
inline std::atomic<bool>& force_scalar_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}
inline void set_force_scalar(bool on) { force_scalar_flag().store(on, std::memory_order_relaxed); }
inline bool use_avx2() { return avx2_available() && !force_scalar_flag().load(std::memory_order_relaxed); }

// True when the processor executes the AVX-512 foundation and its DQ and VL parts.
inline bool avx512_available() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return ok;
}
// Routes the AVX-512 kernels to their AVX2 bodies (tests compare the three paths).
inline std::atomic<bool>& force_avx2_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}
inline void set_force_avx2(bool on) { force_avx2_flag().store(on, std::memory_order_relaxed); }
inline bool use_avx512() {
    return use_avx2() && avx512_available() && !force_avx2_flag().load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// AVX2 primitives. Callable only from NORVIK_AVX2 functions, after use_avx2() said yes.
namespace avx2 {

// Lanes 0 .. rem-1 enabled (rem below 8).
NORVIK_AVX2 inline __m256i tail_mask(std::size_t rem) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(rem)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
NORVIK_AVX2 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
NORVIK_AVX2 inline void store8(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
// Disabled lanes read as 0 and never touch memory.
NORVIK_AVX2 inline __m256 load_tail(const float* p, __m256i mask) { return _mm256_maskload_ps(p, mask); }
// Lanes 0 .. rem-1 of v, for the masks of tail_mask only (a lane prefix): by plain partial
// stores, since a masked store costs a dozen cycles and more on some processors (AMD's),
// and every row's tail takes one.
NORVIK_AVX2 inline void store_tail(float* p, __m256i mask, __m256 v) {
    const unsigned rem = unsigned(__builtin_ctz(~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(mask)))));
    __m128 x = _mm256_castps256_ps128(v);
    if (rem & 4) {
        _mm_storeu_ps(p, x);
        x = _mm256_extractf128_ps(v, 1);
        p += 4;
    }
    if (rem & 2) {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), x);
        x = _mm_movehl_ps(x, x);
        p += 2;
    }
    if (rem & 1) _mm_store_ss(p, x);
}
// a > b ? a : b per lane (a NaN gives b), the same rule as the scalar `max_like`.
NORVIK_AVX2 inline __m256 max_like(__m256 a, __m256 b) { return _mm256_max_ps(a, b); }
// a > 0 ? x : y per lane (a NaN gives y).
NORVIK_AVX2 inline __m256 select_positive(__m256 a, __m256 x, __m256 y) {
    __m256 gt = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ);
    return _mm256_blendv_ps(y, x, gt);
}

// x where |x| is finite, else +0, per lane.
NORVIK_AVX2 inline __m256 finite_or_zero(__m256 x) {
    const __m256 magnitude = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_and_ps(x, _mm256_cmp_ps(magnitude, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ));
}

}  // namespace avx2

// The same for the sixteen-float bodies of the hottest row operations. Callable only from
// NORVIK_AVX512 functions, after use_avx512() said yes; the operations per lane are the
// AVX2 and scalar twins' own.
namespace avx512 {
inline constexpr std::size_t kWide = 16;
NORVIK_AVX512 inline __mmask16 tail_mask(std::size_t rem) { return __mmask16((1u << rem) - 1u); }
NORVIK_AVX512 inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
NORVIK_AVX512 inline void store16(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
// Disabled lanes read as 0 and never touch memory.
NORVIK_AVX512 inline __m512 load_tail(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
NORVIK_AVX512 inline void store_tail(float* p, __mmask16 m, __m512 v) { _mm512_mask_storeu_ps(p, m, v); }
// a > 0 ? x : y per lane (a NaN gives y).
NORVIK_AVX512 inline __m512 select_positive(__m512 a, __m512 x, __m512 y) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GT_OQ), y, x);
}
}  // namespace avx512

// Scalar rule that matches _mm256_max_ps lane for lane.
inline float max_like(float a, float b) { return a > b ? a : b; }

// Requests every cache line of a row that is about to be read. The store rows lie scattered
// over hundreds of MiB, and the kernels read them a column block at a time across actions,
// so without this a thread waits for their misses a few at a time.
inline void prefetch_lines(const void* p, std::size_t bytes) {
    const char* b = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(b + off, 0, 3);
}

// ---------------------------------------------------------------------------------------
// Row operations. Each takes equally long rows of n entries (pointers may alias only where
// noted: the destination may be the same array as no source).

#define NORVIK_LANE_LOOP(BODY8, BODYTAIL)                     \
    std::size_t i = 0;                                        \
    for (; i + kLanes <= n; i += kLanes) { BODY8 }            \
    if (i < n) {                                              \
        const __m256i m = avx2::tail_mask(n - i);             \
        BODYTAIL                                              \
    }
#define NORVIK_LANE_LOOP16(BODY16, BODYTAIL)                  \
    std::size_t i = 0;                                        \
    for (; i + avx512::kWide <= n; i += avx512::kWide) { BODY16 } \
    if (i < n) {                                              \
        const __mmask16 m = avx512::tail_mask(n - i);         \
        BODYTAIL                                              \
    }

// x[i] ← x[i] × y[i]
inline void mul_into_scalar(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * y[i];
}
NORVIK_AVX2 inline void mul_into_avx2(float* x, const float* y, std::size_t n) {
    using namespace avx2;
    NORVIK_LANE_LOOP(store8(x + i, _mm256_mul_ps(load8(x + i), load8(y + i)));,
                     store_tail(x + i, m, _mm256_mul_ps(load_tail(x + i, m), load_tail(y + i, m)));)
}
inline void mul_into(float* x, const float* y, std::size_t n) {
    use_avx2() ? mul_into_avx2(x, y, n) : mul_into_scalar(x, y, n);
}

// out[i] ← x[i] × y[i]
inline void product_scalar(float* out, const float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * y[i];
}
NORVIK_AVX2 inline void product_avx2(float* out, const float* x, const float* y, std::size_t n) {
    using namespace avx2;
    NORVIK_LANE_LOOP(store8(out + i, _mm256_mul_ps(load8(x + i), load8(y + i)));,
                     store_tail(out + i, m, _mm256_mul_ps(load_tail(x + i, m), load_tail(y + i, m)));)
}
NORVIK_AVX512 inline void product_avx512(float* out, const float* x, const float* y, std::size_t n) {
    using namespace avx512;
    NORVIK_LANE_LOOP16(store16(out + i, _mm512_mul_ps(load16(x + i), load16(y + i)));,
                       store_tail(out + i, m, _mm512_mul_ps(load_tail(x + i, m), load_tail(y + i, m)));)
}
inline void product(float* out, const float* x, const float* y, std::size_t n) {
    use_avx512() ? product_avx512(out, x, y, n) : use_avx2() ? product_avx2(out, x, y, n) : product_scalar(out, x, y, n);
}

// x[i] ← x[i] × s
inline void scale_scalar(float* x, float s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * s;
}
NORVIK_AVX2 inline void scale_avx2(float* x, float s, std::size_t n) {
    using namespace avx2;
    const __m256 vs = _mm256_set1_ps(s);
    NORVIK_LANE_LOOP(store8(x + i, _mm256_mul_ps(load8(x + i), vs));,
                     store_tail(x + i, m, _mm256_mul_ps(load_tail(x + i, m), vs));)
}
inline void scale(float* x, float s, std::size_t n) { use_avx2() ? scale_avx2(x, s, n) : scale_scalar(x, s, n); }

// out[i] ← x[i] × s
inline void scaled_copy_scalar(float* out, const float* x, float s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * s;
}
NORVIK_AVX2 inline void scaled_copy_avx2(float* out, const float* x, float s, std::size_t n) {
    using namespace avx2;
    const __m256 vs = _mm256_set1_ps(s);
    NORVIK_LANE_LOOP(store8(out + i, _mm256_mul_ps(load8(x + i), vs));,
                     store_tail(out + i, m, _mm256_mul_ps(load_tail(x + i, m), vs));)
}
inline void scaled_copy(float* out, const float* x, float s, std::size_t n) {
    use_avx2() ? scaled_copy_avx2(out, x, s, n) : scaled_copy_scalar(out, x, s, n);
}

// Whether every x[i] == 0 (either zero; a NaN is not zero).
inline bool all_zero_scalar(const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(x[i] == 0.0f)) return false;
    return true;
}
NORVIK_AVX2 inline bool all_zero_avx2(const float* x, std::size_t n) {
    using namespace avx2;
    const __m256 z = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        if (_mm256_movemask_ps(_mm256_cmp_ps(load8(x + i), z, _CMP_NEQ_UQ))) return false;
    // Disabled tail lanes read as 0.
    return i == n || !_mm256_movemask_ps(_mm256_cmp_ps(load_tail(x + i, tail_mask(n - i)), z, _CMP_NEQ_UQ));
}
inline bool all_zero(const float* x, std::size_t n) { return use_avx2() ? all_zero_avx2(x, n) : all_zero_scalar(x, n); }

// x[i] ← max_like(y[i], x[i]): y where it is greater, else x (a NaN in y keeps x)
inline void max_into_scalar(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = max_like(y[i], x[i]);
}
NORVIK_AVX2 inline void max_into_avx2(float* x, const float* y, std::size_t n) {
    using namespace avx2;
    NORVIK_LANE_LOOP(store8(x + i, max_like(load8(y + i), load8(x + i)));,
                     store_tail(x + i, m, max_like(load_tail(y + i, m), load_tail(x + i, m)));)
}
inline void max_into(float* x, const float* y, std::size_t n) {
    use_avx2() ? max_into_avx2(x, y, n) : max_into_scalar(x, y, n);
}

// x[i] ← 0 where x[i] is infinite or NaN
inline void zero_non_finite_scalar(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]) <= std::numeric_limits<float>::max() ? x[i] : 0.0f;
}
NORVIK_AVX2 inline void zero_non_finite_avx2(float* x, std::size_t n) {
    using namespace avx2;
    NORVIK_LANE_LOOP(store8(x + i, finite_or_zero(load8(x + i)));,
                     store_tail(x + i, m, finite_or_zero(load_tail(x + i, m)));)
}
inline void zero_non_finite(float* x, std::size_t n) {
    use_avx2() ? zero_non_finite_avx2(x, n) : zero_non_finite_scalar(x, n);
}

// x[i] ← x[i] + y[i]
inline void add_into_scalar(float* x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + y[i];
}
NORVIK_AVX2 inline void add_into_avx2(float* x, const float* y, std::size_t n) {
    using namespace avx2;
    NORVIK_LANE_LOOP(store8(x + i, _mm256_add_ps(load8(x + i), load8(y + i)));,
                     store_tail(x + i, m, _mm256_add_ps(load_tail(x + i, m), load_tail(y + i, m)));)
}
NORVIK_AVX512 inline void add_into_avx512(float* x, const float* y, std::size_t n) {
    using namespace avx512;
    NORVIK_LANE_LOOP16(store16(x + i, _mm512_add_ps(load16(x + i), load16(y + i)));,
                       store_tail(x + i, m, _mm512_add_ps(load_tail(x + i, m), load_tail(y + i, m)));)
}
inline void add_into(float* x, const float* y, std::size_t n) {
    use_avx512() ? add_into_avx512(x, y, n) : use_avx2() ? add_into_avx2(x, y, n) : add_into_scalar(x, y, n);
}

// x[i] ← x[i] + y[i] × z[i]   (product rounded first)
inline void add_product_scalar(float* x, const float* y, const float* z, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float p = y[i] * z[i];
        x[i] = x[i] + p;
    }
}
NORVIK_AVX2 inline void add_product_avx2(float* x, const float* y, const float* z, std::size_t n) {
    using namespace avx2;
    NORVIK_LANE_LOOP(store8(x + i, _mm256_add_ps(load8(x + i), _mm256_mul_ps(load8(y + i), load8(z + i))));,
                     store_tail(x + i, m,
                                _mm256_add_ps(load_tail(x + i, m),
                                              _mm256_mul_ps(load_tail(y + i, m), load_tail(z + i, m))));)
}
NORVIK_AVX512 inline void add_product_avx512(float* x, const float* y, const float* z, std::size_t n) {
    using namespace avx512;
    NORVIK_LANE_LOOP16(
        store16(x + i, _mm512_add_ps(load16(x + i), _mm512_mul_ps(load16(y + i), load16(z + i))));,
        store_tail(x + i, m, _mm512_add_ps(load_tail(x + i, m), _mm512_mul_ps(load_tail(y + i, m), load_tail(z + i, m))));)
}
inline void add_product(float* x, const float* y, const float* z, std::size_t n) {
    use_avx512()  ? add_product_avx512(x, y, z, n)
    : use_avx2() ? add_product_avx2(x, y, z, n)
                 : add_product_scalar(x, y, z, n);
}

// x[i] ← x[i] + s × y[i]   (product rounded first)
inline void add_scaled_scalar(float* x, const float* y, float s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float p = s * y[i];
        x[i] = x[i] + p;
    }
}
NORVIK_AVX2 inline void add_scaled_avx2(float* x, const float* y, float s, std::size_t n) {
    using namespace avx2;
    const __m256 vs = _mm256_set1_ps(s);
    NORVIK_LANE_LOOP(store8(x + i, _mm256_add_ps(load8(x + i), _mm256_mul_ps(vs, load8(y + i))));,
                     store_tail(x + i, m, _mm256_add_ps(load_tail(x + i, m), _mm256_mul_ps(vs, load_tail(y + i, m))));)
}
inline void add_scaled(float* x, const float* y, float s, std::size_t n) {
    use_avx2() ? add_scaled_avx2(x, y, s, n) : add_scaled_scalar(x, y, s, n);
}


// Discounted regret update: r ← (c − v) + r × (r > 0 ? pos : neg)
inline void dcfr_scalar(float* r, const float* c, const float* v, float pos, float neg, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float inst = c[i] - v[i];
        const float f = r[i] > 0.0f ? pos : neg;
        const float d = r[i] * f;
        r[i] = inst + d;
    }
}
NORVIK_AVX2 inline void dcfr_avx2(float* r, const float* c, const float* v, float pos, float neg,
                                  std::size_t n) {
    using namespace avx2;
    const __m256 vp = _mm256_set1_ps(pos), vn = _mm256_set1_ps(neg);
    NORVIK_LANE_LOOP(
        {
            const __m256 rr = load8(r + i);
            const __m256 inst = _mm256_sub_ps(load8(c + i), load8(v + i));
            store8(r + i, _mm256_add_ps(inst, _mm256_mul_ps(rr, select_positive(rr, vp, vn))));
        },
        {
            const __m256 rr = load_tail(r + i, m);
            const __m256 inst = _mm256_sub_ps(load_tail(c + i, m), load_tail(v + i, m));
            store_tail(r + i, m, _mm256_add_ps(inst, _mm256_mul_ps(rr, select_positive(rr, vp, vn))));
        })
}
NORVIK_AVX512 inline void dcfr_avx512(float* r, const float* c, const float* v, float pos, float neg,
                                      std::size_t n) {
    using namespace avx512;
    const __m512 vp = _mm512_set1_ps(pos), vn = _mm512_set1_ps(neg);
    NORVIK_LANE_LOOP16(
        {
            const __m512 rr = load16(r + i);
            const __m512 inst = _mm512_sub_ps(load16(c + i), load16(v + i));
            store16(r + i, _mm512_add_ps(inst, _mm512_mul_ps(rr, select_positive(rr, vp, vn))));
        },
        {
            const __m512 rr = load_tail(r + i, m);
            const __m512 inst = _mm512_sub_ps(load_tail(c + i, m), load_tail(v + i, m));
            store_tail(r + i, m, _mm512_add_ps(inst, _mm512_mul_ps(rr, select_positive(rr, vp, vn))));
        })
}
inline void dcfr(float* r, const float* c, const float* v, float pos, float neg, std::size_t n) {
    use_avx512()  ? dcfr_avx512(r, c, v, pos, neg, n)
    : use_avx2() ? dcfr_avx2(r, c, v, pos, neg, n)
                 : dcfr_scalar(r, c, v, pos, neg, n);
}

// DCFR+ clip: r ← max(0, (c − v) + pos × r)
inline void dcfr_plus_scalar(float* r, const float* c, const float* v, float pos, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float inst = c[i] - v[i];
        const float d = pos * r[i];
        r[i] = max_like(inst + d, 0.0f);
    }
}
NORVIK_AVX2 inline void dcfr_plus_avx2(float* r, const float* c, const float* v, float pos, std::size_t n) {
    using namespace avx2;
    const __m256 vp = _mm256_set1_ps(pos), z = _mm256_setzero_ps();
    NORVIK_LANE_LOOP(
        store8(r + i, max_like(_mm256_add_ps(_mm256_sub_ps(load8(c + i), load8(v + i)), _mm256_mul_ps(vp, load8(r + i))), z));
        , store_tail(r + i, m,
                     max_like(_mm256_add_ps(_mm256_sub_ps(load_tail(c + i, m), load_tail(v + i, m)),
                                            _mm256_mul_ps(vp, load_tail(r + i, m))),
                              z));)
}
inline void dcfr_plus(float* r, const float* c, const float* v, float pos, std::size_t n) {
    use_avx2() ? dcfr_plus_avx2(r, c, v, pos, n) : dcfr_plus_scalar(r, c, v, pos, n);
}

// CFR+ update: r ← max(0, (r + c) − v)
inline void cfr_plus_scalar(float* r, const float* c, const float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float s = r[i] + c[i];
        r[i] = max_like(s - v[i], 0.0f);
    }
}
NORVIK_AVX2 inline void cfr_plus_avx2(float* r, const float* c, const float* v, std::size_t n) {
    using namespace avx2;
    const __m256 z = _mm256_setzero_ps();
    NORVIK_LANE_LOOP(
        store8(r + i, max_like(_mm256_sub_ps(_mm256_add_ps(load8(r + i), load8(c + i)), load8(v + i)), z));
        , store_tail(r + i, m,
                     max_like(_mm256_sub_ps(_mm256_add_ps(load_tail(r + i, m), load_tail(c + i, m)), load_tail(v + i, m)),
                              z));)
}
inline void cfr_plus(float* r, const float* c, const float* v, std::size_t n) {
    use_avx2() ? cfr_plus_avx2(r, c, v, n) : cfr_plus_scalar(r, c, v, n);
}

// Strategy-sum update: s ← w × s + q × σ   (both products rounded, then added)
inline void decay_add_product_scalar(float* s, const float* q, const float* sigma, float w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float a = w * s[i];
        const float b = q[i] * sigma[i];
        s[i] = a + b;
    }
}
NORVIK_AVX2 inline void decay_add_product_avx2(float* s, const float* q, const float* sigma, float w,
                                               std::size_t n) {
    using namespace avx2;
    const __m256 vw = _mm256_set1_ps(w);
    NORVIK_LANE_LOOP(
        store8(s + i, _mm256_add_ps(_mm256_mul_ps(vw, load8(s + i)), _mm256_mul_ps(load8(q + i), load8(sigma + i))));
        , store_tail(s + i, m,
                     _mm256_add_ps(_mm256_mul_ps(vw, load_tail(s + i, m)),
                                   _mm256_mul_ps(load_tail(q + i, m), load_tail(sigma + i, m))));)
}
NORVIK_AVX512 inline void decay_add_product_avx512(float* s, const float* q, const float* sigma, float w,
                                                   std::size_t n) {
    using namespace avx512;
    const __m512 vw = _mm512_set1_ps(w);
    NORVIK_LANE_LOOP16(
        store16(s + i, _mm512_add_ps(_mm512_mul_ps(vw, load16(s + i)), _mm512_mul_ps(load16(q + i), load16(sigma + i))));
        , store_tail(s + i, m,
                     _mm512_add_ps(_mm512_mul_ps(vw, load_tail(s + i, m)),
                                   _mm512_mul_ps(load_tail(q + i, m), load_tail(sigma + i, m))));)
}
inline void decay_add_product(float* s, const float* q, const float* sigma, float w, std::size_t n) {
    use_avx512()  ? decay_add_product_avx512(s, q, sigma, w, n)
    : use_avx2() ? decay_add_product_avx2(s, q, sigma, w, n)
                 : decay_add_product_scalar(s, q, sigma, w, n);
}

// Regret matching, first half: sum[i] ← sum[i] + max(r[i], 0)   (a NaN counts as 0)
inline void add_positive_scalar(float* sum, const float* r, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] + max_like(r[i], 0.0f);
}
NORVIK_AVX2 inline void add_positive_avx2(float* sum, const float* r, std::size_t n) {
    using namespace avx2;
    const __m256 z = _mm256_setzero_ps();
    NORVIK_LANE_LOOP(store8(sum + i, _mm256_add_ps(load8(sum + i), max_like(load8(r + i), z)));,
                     store_tail(sum + i, m, _mm256_add_ps(load_tail(sum + i, m), max_like(load_tail(r + i, m), z)));)
}
inline void add_positive(float* sum, const float* r, std::size_t n) {
    use_avx2() ? add_positive_avx2(sum, r, n) : add_positive_scalar(sum, r, n);
}

// Regret matching, second half: out[i] ← sum[i] > 0 ? max(r[i], 0) / sum[i] : uniform.
// `out` may be the same array as `r`.
inline void normalize_positive_scalar(float* out, const float* r, const float* sum, float uniform,
                                      std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = sum[i] > 0.0f ? max_like(r[i], 0.0f) / sum[i] : uniform;
}
NORVIK_AVX2 inline void normalize_positive_avx2(float* out, const float* r, const float* sum, float uniform,
                                                std::size_t n) {
    using namespace avx2;
    const __m256 z = _mm256_setzero_ps(), u = _mm256_set1_ps(uniform);
    NORVIK_LANE_LOOP(
        {
            const __m256 s = load8(sum + i);
            store8(out + i, select_positive(s, _mm256_div_ps(max_like(load8(r + i), z), s), u));
        },
        {
            // Disabled lanes load sum 0 and take the uniform branch, so no division fault.
            const __m256 s = load_tail(sum + i, m);
            store_tail(out + i, m, select_positive(s, _mm256_div_ps(max_like(load_tail(r + i, m), z), s), u));
        })
}
inline void normalize_positive(float* out, const float* r, const float* sum, float uniform, std::size_t n) {
    use_avx2() ? normalize_positive_avx2(out, r, sum, uniform, n) : normalize_positive_scalar(out, r, sum, uniform, n);
}

// A decision node's whole update under the plain DCFR rule, in one pass over its hands rather
// than one pass per action for each of its three steps, which made every row of σ and every
// child row come through the cache three times. Per hand, as add_product, dcfr and
// decay_add_product do it, so the bits are theirs:
//   v ← Σ_a σ_a × c_a (from +0, in action order), stored to `v`;
//   r_a ← (c_a − v) + r_a × (r_a > 0 ? pos : neg);
//   with `s`, s_a ← w × s_a + q × σ_a.
// σ, r and s hold n rows of `hp` entries; `c` points at each action's child row.
inline void dcfr_node_scalar(const float* sigma, const float* const* c, float* r, float* s, const float* q, float* v,
                             std::size_t hp, std::size_t n, float pos, float neg, float w) {
    for (std::size_t h = 0; h < hp; ++h) {
        float val = 0.0f;
        for (std::size_t a = 0; a < n; ++a) val = val + sigma[a * hp + h] * c[a][h];
        v[h] = val;
        for (std::size_t a = 0; a < n; ++a) {
            float& x = r[a * hp + h];
            const float inst = c[a][h] - val;
            x = inst + x * (x > 0.0f ? pos : neg);
        }
        if (s)
            for (std::size_t a = 0; a < n; ++a) s[a * hp + h] = w * s[a * hp + h] + q[h] * sigma[a * hp + h];
    }
}
namespace avx2 {
template <bool kTail>
NORVIK_AVX2 inline __m256 load_any(const float* p, __m256i m) {
    if constexpr (kTail) return load_tail(p, m);
    else return load8(p);
}
template <bool kTail>
NORVIK_AVX2 inline void store_any(float* p, __m256i m, __m256 x) {
    if constexpr (kTail) store_tail(p, m, x);
    else store8(p, x);
}
template <bool kTail>
NORVIK_AVX2 inline void dcfr_node_block(std::size_t i, __m256i m, const float* sigma, const float* const* c, float* r,
                                        float* s, const float* q, float* v, std::size_t hp, std::size_t n, __m256 vp,
                                        __m256 vn, __m256 vw) {
    __m256 val = _mm256_setzero_ps();
    for (std::size_t a = 0; a < n; ++a)
        val = _mm256_add_ps(val, _mm256_mul_ps(load_any<kTail>(sigma + a * hp + i, m), load_any<kTail>(c[a] + i, m)));
    store_any<kTail>(v + i, m, val);
    for (std::size_t a = 0; a < n; ++a) {
        float* x = r + a * hp + i;
        const __m256 rr = load_any<kTail>(x, m);
        const __m256 inst = _mm256_sub_ps(load_any<kTail>(c[a] + i, m), val);
        store_any<kTail>(x, m, _mm256_add_ps(inst, _mm256_mul_ps(rr, select_positive(rr, vp, vn))));
    }
    if (!s) return;
    const __m256 qq = load_any<kTail>(q + i, m);
    for (std::size_t a = 0; a < n; ++a) {
        float* x = s + a * hp + i;
        store_any<kTail>(x, m, _mm256_add_ps(_mm256_mul_ps(vw, load_any<kTail>(x, m)),
                                             _mm256_mul_ps(qq, load_any<kTail>(sigma + a * hp + i, m))));
    }
}
}  // namespace avx2
NORVIK_AVX2 inline void dcfr_node_avx2(const float* sigma, const float* const* c, float* r, float* s, const float* q,
                                       float* v, std::size_t hp, std::size_t n, float pos, float neg, float w) {
    const __m256 vp = _mm256_set1_ps(pos), vn = _mm256_set1_ps(neg), vw = _mm256_set1_ps(w);
    const __m256i none = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + kLanes <= hp; i += kLanes) avx2::dcfr_node_block<false>(i, none, sigma, c, r, s, q, v, hp, n, vp, vn, vw);
    if (i < hp) avx2::dcfr_node_block<true>(i, avx2::tail_mask(hp - i), sigma, c, r, s, q, v, hp, n, vp, vn, vw);
}
inline void dcfr_node(const float* sigma, const float* const* c, float* r, float* s, const float* q, float* v,
                      std::size_t hp, std::size_t n, float pos, float neg, float w) {
    use_avx2() ? dcfr_node_avx2(sigma, c, r, s, q, v, hp, n, pos, neg, w)
               : dcfr_node_scalar(sigma, c, r, s, q, v, hp, n, pos, neg, w);
}

#undef NORVIK_LANE_LOOP

}  // namespace gto::lanes
