#include "gto-engine/src/cfr/terminal.h"

#include "common/result.h"
#include "gto-engine/src/cfr/lanes.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace gto {

namespace {

// Nearest integer, halves away from zero, saturating into i32; NaN gives 0.
int32_t round_saturating(float x) {
    if (std::isnan(x)) return 0;
    const float r = std::round(x);
    if (r >= 2147483648.0f) return INT32_MAX;
    if (r <= -2147483648.0f) return INT32_MIN;
    return int32_t(r);
}

[[noreturn]] void bad_card(const HandCards& c) {
    norvik::panic("terminal: hand holds card byte {} (must be below 52)", c[0] >= 52 ? c[0] : c[1]);
}
// Card bytes index 52-entry sums; one predictable branch per hand keeps bad data from
// reaching memory outside them.
inline void check_card_pair(const HandCards& c) {
    if ((c[0] >= 52) | (c[1] >= 52)) [[unlikely]]
        bad_card(c);
}

// Stand-in reach row for an empty opponent list, so the branch-free same-hand load below
// always has a valid entry 0 (one per lane).
constexpr float kZeroReach[8] = {};
inline const float* loadable(const float* reach, std::size_t opp_n) { return opp_n ? reach : kZeroReach; }

[[noreturn]] void bad_same_index(uint16_t same, std::size_t opp_n) {
    norvik::panic("terminal: same-hand index {} beyond the opponent's {} hands", same, opp_n);
}

// Reach of the opponent's copy of a hand (0 without one); a same-hand index past the
// opponent's list is a broken invariant. Branch-free in the common case, since whether a
// hand has a copy varies from hand to hand: the load goes to entry 0 when there is none
// (callers pass `loadable` rows) and the select drops it.
inline float same_hand_reach(uint16_t same, const float* reach, std::size_t opp_n, std::size_t stride = 1,
                             std::size_t lane = 0) {
    const bool has = same != kNoSameHand;
    if (has && same >= opp_n) [[unlikely]]
        bad_same_index(same, opp_n);
    const float x = reach[std::size_t(has ? same : 0) * stride + lane];
    return has ? x : 0.0f;
}

// The same-hand reach without any branch, for loops over many hands: an index past the
// opponent's list (other than kNoSameHand) reads entry 0, gives 0 and sets `bad`, which
// the caller turns into the panic after its loop.
inline float same_hand_reach_flagged(uint16_t same, const float* reach, std::size_t opp_n, bool& bad) {
    const bool has = same < opp_n;
    bad |= !has & (same != kNoSameHand);
    const float x = reach[has ? same : 0];
    return has ? x : 0.0f;
}

// Out of line and by value: a panic formatted in the loop kept its index on the stack at
// every step.
[[noreturn]] [[gnu::noinline]] void bad_order(std::size_t o, std::size_t n) {
    norvik::panic("terminal: card-sum order names hand {} of {}", o, n);
}

void check_len(std::size_t got, std::size_t want, const char* what) {
    if (got != want) norvik::panic("terminal: {} has {} entries, expected {}", what, got, want);
}

void check_table_list(std::span<const SdEntry> list, const char* who) {
    if (list.size() < 2 || list.front().strength != kSdLowSentinel || list.back().strength != kSdHighSentinel)
        norvik::panic("terminal: {} showdown list lacks its sentinels ({} entries)", who, list.size());
}

void check_fold(const ShowdownFold& fold, std::size_t own_n, std::size_t opp_n) {
    check_len(fold.own_cards.size(), own_n, "fold's own cards");
    check_len(fold.out.size(), own_n, "fold values");
    if (!fold.reach.empty()) check_len(fold.reach.size(), opp_n, "fold's opponent reach");
}

// A fold's compatible-reach sums: f64 over the listed opponent hands (`all`) and over those
// without an entry (`ux`), each rounded once to f32; per hand the fold kernel's f32 form.
struct FoldSums {
    float total = 0.0f, payoff = 0.0f;
    float card[52] = {};
    FoldSums() = default;
    FoldSums(const CardReachSums& all, const CardReachSums& ux, float pay)
        : total(float(all.total + ux.total)), payoff(pay) {
        for (int c = 0; c < 52; ++c) card[c] = float(all.card[c] + ux.card[c]);
    }
    // The fold kernel's own sums (opponent_card_sums).
    FoldSums(const CardSums& cs, float pay) : total(cs.total), payoff(pay) {
        for (int c = 0; c < 52; ++c) card[c] = cs.card[c];
    }
    float value(Card c1, Card c2, float same) const { return payoff * (((total - card[c1]) - card[c2]) + same); }
};

// ShowdownFold values of every own hand.
void write_fold_values(const CardReachSums& all, const CardReachSums& ux, std::span<const uint16_t> own_same,
                       const float* same_src, std::size_t opp_n, const ShowdownFold& fold) {
    const FoldSums fs(all, ux, fold.payoff);
    bool bad_same = false;
    for (std::size_t h = 0; h < own_same.size(); ++h) {
        const HandCards& c = fold.own_cards[h];
        check_card_pair(c);
        fold.out[h] = fs.value(c[0], c[1], same_hand_reach_flagged(own_same[h], same_src, opp_n, bad_same));
    }
    if (bad_same) [[unlikely]]
        for (uint16_t same : own_same) same_hand_reach(same, same_src, opp_n);
}

// The opponent total is summed in four interleaved chains (hand i into chain i mod 4),
// joined as (c0 + c1) + (c2 + c3): one chain of a few hundred dependent f64 additions was
// the longest latency of a terminal.
constexpr std::size_t kTotalChains = 4;
inline double chained_total(const double (&t)[kTotalChains]) { return (t[0] + t[1]) + (t[2] + t[3]); }
inline double reach_total(const float* r, std::size_t n) {
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        t0 += double(r[i]);
        t1 += double(r[i + 1]);
        t2 += double(r[i + 2]);
        t3 += double(r[i + 3]);
    }
    if (i < n) t0 += double(r[i]);
    if (i + 1 < n) t1 += double(r[i + 1]);
    if (i + 2 < n) t2 += double(r[i + 2]);
    return (t0 + t1) + (t2 + t3);
}

// Opponent reach total and per-card sums over all opponent hands in list order (the
// public opponent_card_sums without an order).
CardSums card_sums_in_list_order(std::span<const HandCards> opp_cards, std::span<const float> opp_reach) {
    double sums[52] = {};
    for (std::size_t o = 0; o < opp_cards.size(); ++o) {
        check_card_pair(opp_cards[o]);
        const double r = opp_reach[o];
        sums[opp_cards[o][0]] += r;
        sums[opp_cards[o][1]] += r;
    }
    CardSums out;
    out.total = float(reach_total(opp_reach.data(), opp_cards.size()));
    for (int c = 0; c < 52; ++c) out.card[c] = float(sums[c]);
    return out;
}

// The opponent's hands a list leaves out, in hand order.
std::vector<uint16_t>& unlisted_hands(std::span<const SdEntry> opp, std::size_t opp_n) {
    thread_local std::vector<uint8_t> listed;
    thread_local std::vector<uint16_t> out;
    listed.assign(opp_n, 0);
    for (std::size_t j = 1; j + 1 < opp.size(); ++j) {
        if (opp[j].hand >= opp_n) [[unlikely]]
            norvik::panic("terminal: showdown entry names opponent hand {} of {}", opp[j].hand, opp_n);
        listed[opp[j].hand] = 1;
    }
    out.clear();
    for (std::size_t h = 0; h < opp_n; ++h)
        if (!listed[h]) out.push_back(uint16_t(h));
    return out;
}

// The same over L interleaved lanes (reach row o * L + l): `sums` holds 52 × L f64 entries
// (card-major), `total` the lanes' totals rounded to f32.
template <std::size_t L>
void opponent_card_sums_lanes(std::span<const HandCards> opp_cards, const float* opp_reach, double* sums,
                              float (&total_f)[L]) {
    std::fill(sums, sums + 52 * L, 0.0);
    double total[L][kTotalChains] = {};
    for (std::size_t o = 0; o < opp_cards.size(); ++o) {
        check_card_pair(opp_cards[o]);
        const float* r = opp_reach + o * L;
        double* s1 = sums + std::size_t(opp_cards[o][0]) * L;
        double* s2 = sums + std::size_t(opp_cards[o][1]) * L;
        for (std::size_t l = 0; l < L; ++l) {
            const double x = r[l];
            total[l][o % kTotalChains] += x;
            s1[l] += x;
            s2[l] += x;
        }
    }
    for (std::size_t l = 0; l < L; ++l) total_f[l] = float(chained_total(total[l]));
}

// Thread-local scratch of the single-node showdown kernel, borrowed exclusively per call.
struct ThreadScratch {
    ShowdownScratch scratch;
    bool in_use = false;
};
thread_local ThreadScratch t_scratch;

class ScratchBorrow {
public:
    ScratchBorrow() {
        if (t_scratch.in_use) norvik::panic("terminal: showdown scratch already borrowed on this thread");
        t_scratch.in_use = true;
    }
    ~ScratchBorrow() { t_scratch.in_use = false; }
    ScratchBorrow(const ScratchBorrow&) = delete;
    ScratchBorrow& operator=(const ScratchBorrow&) = delete;
    ShowdownScratch& get() { return t_scratch.scratch; }
};

void check_batch(std::size_t lanes, std::size_t own_n, std::size_t opp_n, std::span<const float> opp_reach,
                 std::span<const HandCards> opp_cards) {
    if (lanes < 1 || lanes > 8) norvik::panic("terminal: batch lane count {} outside 1..8", lanes);
    check_len(opp_cards.size(), opp_n, "opponent cards");
    if (opp_reach.size() < opp_n * lanes) norvik::panic("terminal: interleaved reach holds {} entries, needs {}", opp_reach.size(), opp_n * lanes);
    (void)own_n;
}

template <std::size_t L>
void batch_showdown_lanes(std::span<const SdEntry> own, std::span<const SdEntry> opp, const float* opp_reach,
                          std::span<const HandCards> opp_cards, std::span<const uint16_t> own_same,
                          const ShowdownCoefficients* k, float* values, double* all_rs, double* lt_rs,
                          double* le_rs) {
    std::fill(all_rs, all_rs + 52 * L, 0.0);
    std::fill(lt_rs, lt_rs + 52 * L, 0.0);
    std::fill(le_rs, le_rs + 52 * L, 0.0);
    const std::size_t last = own.size() - 2, opp_last = opp.size() - 2;
    const auto add = [&](const SdEntry& q, double* run, double* rs) {
        const float* r = opp_reach + std::size_t(q.hand) * L;
        double* s1 = rs + std::size_t(sd_card1(q.cards)) * L;
        double* s2 = rs + std::size_t(sd_card2(q.cards)) * L;
        for (std::size_t l = 0; l < L; ++l) {
            const double x = r[l];
            run[l] += x;
            s1[l] += x;
            s2[l] += x;
        }
    };
    double all[L] = {}, lt[L] = {}, le[L] = {};
    for (std::size_t j = 1; j <= opp_last; ++j) add(opp[j], all, all_rs);
    CardReachSums ux[L];
    for (uint16_t u : unlisted_hands(opp, opp_cards.size()))
        for (std::size_t l = 0; l < L; ++l) ux[l].add(opp_cards[u], opp_reach[std::size_t(u) * L + l]);
    std::size_t pos_lt = 1, pos_le = 1;
    for (std::size_t i = 1; i <= last; ++i) {
        const SdEntry e = own[i];
        while (opp[pos_lt].strength < e.strength) add(opp[pos_lt++], lt, lt_rs);
        while (opp[pos_le].strength <= e.strength) add(opp[pos_le++], le, le_rs);
        const std::size_t c1 = std::size_t(sd_card1(e.cards)) * L, c2 = std::size_t(sd_card2(e.cards)) * L;
        const uint16_t same_index = own_same[e.hand];
        for (std::size_t l = 0; l < L; ++l) {
            const double same =
                same_hand_reach(same_index, loadable(opp_reach, opp_cards.size()), opp_cards.size(), L, l);
            const double tied_unlisted = ux[l].disjoint_from(sd_card1(e.cards), sd_card2(e.cards));
            const double win = (lt[l] - lt_rs[c1 + l]) - lt_rs[c2 + l];
            const double win_or_tie = (((le[l] - le_rs[c1 + l]) - le_rs[c2 + l]) + same) + tied_unlisted;
            const double compat = (((all[l] - all_rs[c1 + l]) - all_rs[c2 + l]) + same) + tied_unlisted;
            values[std::size_t(e.hand) * L + l] =
                float(k[l].half_payout * (win + win_or_tie) - k[l].contribution * compat);
        }
    }
}
template <std::size_t L>
void batch_fold_lanes(std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                      std::span<const HandCards> opp_cards, const float* opp_reach, const float* payoff, float* out,
                      double* sums) {
    float total_f[L];
    opponent_card_sums_lanes<L>(opp_cards, opp_reach, sums, total_f);
    for (std::size_t h = 0; h < own_cards.size(); ++h) {
        check_card_pair(own_cards[h]);
        const double* s1 = sums + std::size_t(own_cards[h][0]) * L;
        const double* s2 = sums + std::size_t(own_cards[h][1]) * L;
        const uint16_t same = own_same[h];
        for (std::size_t l = 0; l < L; ++l) {
            const float sr = same_hand_reach(same, loadable(opp_reach, opp_cards.size()), opp_cards.size(), L, l);
            const float compat = ((total_f[l] - float(s1[l])) - float(s2[l])) + sr;
            out[h * L + l] = payoff[l] * compat;
        }
    }
}

// The f64 copy of a reach row and, from the same pass, its reach_total: chain k of the total
// takes entries 4i + k in order, as there.
NORVIK_AVX2 double widen_with_total_avx2(const float* r, std::size_t n, double* out) {
    __m256d t = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(r + i));
        _mm256_storeu_pd(out + i, x);
        t = _mm256_add_pd(t, x);
    }
    alignas(32) double c[kTotalChains];
    _mm256_store_pd(c, t);
    for (std::size_t k = 0; i + k < n; ++k) c[k] += out[i + k] = double(r[i + k]);
    return chained_total(c);
}
double widen_with_total(const float* r, std::size_t n, double* out) {
    if (lanes::use_avx2()) return widen_with_total_avx2(r, n, out);
    for (std::size_t i = 0; i < n; ++i) out[i] = double(r[i]);
    return reach_total(r, n);
}

// opponent_card_sums through the gather table of the opponent's list: each lane adds its
// cards' holders in list order, as the list walks do, so the sums are theirs bit for bit.
// Sixteen independent chains with plain loads (faster here than vector gathers) from an
// f64 copy of the reach row with a zero after it, where the padding points.
CardSums card_sums_gathered(const CardSumGather& g, const float* reach, std::size_t n) {
    constexpr std::size_t W = CardSumGather::kWidth;
    thread_local std::vector<double> padded;
    padded.resize(n + 1);
    const double total = widen_with_total(reach, n, padded.data());
    padded[n] = 0.0;
    const double* r = padded.data();
    double sums[52] = {};
    double acc[W] = {};
    const CardSumGather::Flush* next = g.flushes.data();
    const CardSumGather::Flush* const last = next + g.flushes.size();
    const std::uint16_t* row = g.idx.data();
    for (std::uint32_t st = 0; st <= g.steps; ++st, row += W) {
        if (next != last && next->step == st) {
            for (std::size_t l = 0; l < W; ++l)
                if (next->lanes >> l & 1) sums[next->card[l]] = acc[l], acc[l] = 0.0;
            ++next;
        }
        if (st == g.steps) break;
        for (std::size_t l = 0; l < W; ++l) acc[l] += r[row[l]];
    }
    CardSums out;
    for (int c = 0; c < 52; ++c) out.card[c] = float(sums[c]);
    out.total = float(total);
    return out;
}

// One of 64 f32 entries (four registers) by index: two two-register permutes and a blend.
NORVIK_AVX512 inline __m512 lookup64(__m512i c, __m512 t0, __m512 t1, __m512 t2, __m512 t3) {
    const __m512 lo = _mm512_permutex2var_ps(t0, c, t1), hi = _mm512_permutex2var_ps(t2, c, t3);
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(c, _mm512_set1_epi32(32)), lo, hi);
}

// fold_player_values' row, sixteen own hands at a time: the same f32 operations per hand,
// the per-card sums looked up from registers. Returns false at a card byte of 52 or more
// or a same-hand index past the opponent's list (the scalar loop then names the fault).
struct FoldRowAvx512 {
    __m512 t0, t1, t2, t3, total, pay;
    const float* same_src;
    __m512i opp_count;
    // Sixteen hands: their card pairs (32 bytes) and same-hand indexes (32 bytes). Returns
    // the lanes with bad data, storing nothing then.
    NORVIK_AVX512 __mmask16 block(const void* cards, const void* same16, float* dst, __mmask16 live) const {
        const __m512i pair = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(static_cast<const __m256i*>(cards)));
        const __m512i c1 = _mm512_and_si512(pair, _mm512_set1_epi32(0xFF)), c2 = _mm512_maskz_srli_epi32(0xFFFF, pair, 8);
        const __m512i same = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(static_cast<const __m256i*>(same16)));
        const __mmask16 has = _mm512_mask_cmplt_epi32_mask(live, same, opp_count);
        const __m512i c52 = _mm512_set1_epi32(52);
        const __mmask16 bad = _mm512_mask_cmpge_epi32_mask(live, c1, c52) |
                              _mm512_mask_cmpge_epi32_mask(live, c2, c52) |
                              __mmask16(_mm512_mask_cmpneq_epi32_mask(live, same, _mm512_set1_epi32(kNoSameHand)) & ~has);
        if (bad) return bad;
        // A gather costs the same with no lane enabled: many blocks have no same hand.
        const __m512 sr = has ? _mm512_mask_i32gather_ps(_mm512_setzero_ps(), has, same, same_src, 4)
                              : _mm512_setzero_ps();
        const __m512 a = lookup64(c1, t0, t1, t2, t3), b = lookup64(c2, t0, t1, t2, t3);
        const __m512 compat = _mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(total, a), b), sr);
        _mm512_mask_storeu_ps(dst, live, _mm512_mul_ps(pay, compat));
        return 0;
    }
};

NORVIK_AVX512 bool fold_row_avx512(const HandCards* own, const uint16_t* own_same, std::size_t n,
                                   const float* opp_reach, std::size_t opp_n, const CardSums& cs, float payoff,
                                   float* out) {
    static_assert(sizeof(HandCards) == 2);
    alignas(64) float table[64] = {};
    std::copy(cs.card, cs.card + 52, table);
    const FoldRowAvx512 k{_mm512_load_ps(table),      _mm512_load_ps(table + 16), _mm512_load_ps(table + 32),
                          _mm512_load_ps(table + 48), _mm512_set1_ps(cs.total),   _mm512_set1_ps(payoff),
                          loadable(opp_reach, opp_n), _mm512_set1_epi32(int(opp_n))};
    std::size_t h = 0;
    for (; h + 16 <= n; h += 16)
        if (k.block(own + h, own_same + h, out + h, 0xFFFF)) return false;
    if (h < n) {
        // The tail from padded copies: card 0 and no same hand in the unused lanes.
        HandCards cards[16] = {};
        uint16_t same[16];
        std::fill(same, same + 16, kNoSameHand);
        std::copy(own + h, own + n, cards);
        std::copy(own_same + h, own_same + n, same);
        if (k.block(cards, same, out + h, __mmask16((1u << (n - h)) - 1u))) return false;
    }
    return true;
}

// Whether every card byte of the hands is below 52, thirty-two bytes at a time (the last
// block ends at the row's end and may overlap the one before: a byte checked twice is
// harmless).
NORVIK_AVX2 bool cards_ok_avx2(const HandCards* cards, std::size_t n) {
    static_assert(sizeof(HandCards) == 2);
    const auto* b = reinterpret_cast<const uint8_t*>(cards);
    const std::size_t nb = 2 * n;
    if (nb < 32) {
        bool good = true;
        for (std::size_t i = 0; i < nb; ++i) good &= b[i] < 52;
        return good;
    }
    const __m256i c51 = _mm256_set1_epi8(51);
    __m256i ok = _mm256_set1_epi8(-1);
    const auto block = [&](std::size_t i) NORVIK_AVX2 {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        ok = _mm256_and_si256(ok, _mm256_cmpeq_epi8(_mm256_min_epu8(v, c51), v));
    };
    for (std::size_t i = 0; i + 32 <= nb; i += 32) block(i);
    if (nb % 32) block(nb - 32);
    return _mm256_movemask_epi8(ok) == -1;
}

bool same_indexes_bad(std::span<const uint16_t> same, std::size_t opp_n);

// The fold row on checked inputs: per hand the scalar loop's operations, eight hands' values
// then scaled and stored at once (a scalar store per hand bounded the loop).
NORVIK_AVX2 void fold_row_avx2(const HandCards* own, const uint16_t* own_same, std::size_t n, const float* same_src,
                               const CardSums& cs, float payoff, float* out) {
    const float total = cs.total;
    const float* sums = cs.card;
    const auto compat = [&](std::size_t h) {
        const uint16_t same = own_same[h];
        const float sr = same != kNoSameHand ? same_src[same] : 0.0f;
        return ((total - sums[own[h][0]]) - sums[own[h][1]]) + sr;
    };
    const __m256 p = _mm256_set1_ps(payoff);
    std::size_t h = 0;
    for (; h + 8 <= n; h += 8) {
        const __m256 c = _mm256_setr_ps(compat(h), compat(h + 1), compat(h + 2), compat(h + 3), compat(h + 4),
                                        compat(h + 5), compat(h + 6), compat(h + 7));
        _mm256_storeu_ps(out + h, _mm256_mul_ps(p, c));
    }
    for (; h < n; ++h) out[h] = payoff * compat(h);
}

}  // namespace

void CardReachSums::add(const HandCards& cards, double reach) {
    check_card_pair(cards);
    total += reach;
    card[cards[0]] += reach;
    card[cards[1]] += reach;
}

CardSums opponent_card_sums(std::span<const HandCards> opp_cards, std::span<const float> opp_reach,
                            CardSumOrder sum_order) {
    const std::size_t n = opp_cards.size();
    check_len(opp_reach.size(), n, "opponent reach");
    if (sum_order.gather && sum_order.gather->hands == n) return card_sums_gathered(*sum_order.gather, opp_reach.data(), n);
    const std::span<const uint16_t> order = sum_order.order;
    if (order.size() != n) return card_sums_in_list_order(opp_cards, opp_reach);
    // The total in list order, each card's sum over its hands in list order: the same
    // additions as the walk above, with equal cards spread apart.
    double sums[52] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const uint16_t o = order[i];
        if (o >= n) [[unlikely]]
            bad_order(o, n);
        check_card_pair(opp_cards[o]);
        const double r = opp_reach[o];
        sums[opp_cards[o][0]] += r;
        sums[opp_cards[o][1]] += r;
    }
    CardSums out;
    out.total = float(reach_total(opp_reach.data(), n));
    for (int c = 0; c < 52; ++c) out.card[c] = float(sums[c]);
    return out;
}

CardSumGather card_sum_gather(std::span<const HandCards> cards) {
    const std::size_t n = cards.size();
    if (n > 65535) norvik::panic("card_sum_gather: {} hands exceed 16-bit indexes", n);
    std::array<std::vector<int32_t>, 52> held;
    for (std::size_t h = 0; h < n; ++h) {
        check_card_pair(cards[h]);
        held[cards[h][0]].push_back(int32_t(h));
        if (cards[h][1] != cards[h][0]) held[cards[h][1]].push_back(int32_t(h));
    }
    std::vector<uint8_t> by_count;
    for (int c = 0; c < 52; ++c)
        if (!held[c].empty()) by_count.push_back(uint8_t(c));
    std::stable_sort(by_count.begin(), by_count.end(),
                     [&](uint8_t a, uint8_t b) { return held[a].size() > held[b].size(); });
    constexpr std::size_t W = CardSumGather::kWidth;
    std::array<std::vector<uint8_t>, W> lane_cards;
    std::array<std::size_t, W> load{};
    for (uint8_t c : by_count) {
        const std::size_t l = std::size_t(std::min_element(load.begin(), load.end()) - load.begin());
        lane_cards[l].push_back(c);
        load[l] += held[c].size();
    }
    CardSumGather g;
    g.hands = n;
    g.steps = uint32_t(*std::max_element(load.begin(), load.end()));
    g.idx.assign(std::size_t(g.steps) * W, uint16_t(n));
    // Per step, the lanes whose card changes there (and the card they held until then).
    std::vector<CardSumGather::Flush> at(std::size_t(g.steps) + 1);
    for (std::size_t st = 0; st <= g.steps; ++st) at[st].step = uint32_t(st);
    for (std::size_t l = 0; l < W; ++l) {
        std::size_t st = 0;
        for (std::size_t k = 0; k < lane_cards[l].size(); ++k) {
            const uint8_t c = lane_cards[l][k];
            for (int32_t h : held[c]) g.idx[st++ * W + l] = uint16_t(h);
            // Stored where the next card starts, or after the last step.
            const std::size_t end = k + 1 < lane_cards[l].size() ? st : g.steps;
            at[end].lanes |= uint16_t(1u << l);
            at[end].card[l] = c;
        }
    }
    for (const CardSumGather::Flush& f : at)
        if (f.lanes) g.flushes.push_back(f);
    return g;
}

std::vector<uint16_t> card_sum_order(std::span<const HandCards> cards) {
    const std::size_t n = cards.size();
    if (n > 65535) norvik::panic("card_sum_order: {} hands exceed 16-bit indexes", n);
    for (const HandCards& c : cards) check_card_pair(c);
    // Per card, its hands in list order; a hand may go next once it heads the queues of
    // both its cards. Among those, take the one whose cards were used longest ago (the
    // lowest index on ties), which keeps equal cards apart as far as the queues allow.
    std::vector<std::vector<uint16_t>> queue(52);
    for (std::size_t h = 0; h < n; ++h) {
        queue[cards[h][0]].push_back(uint16_t(h));
        if (cards[h][1] != cards[h][0]) queue[cards[h][1]].push_back(uint16_t(h));
    }
    std::vector<std::size_t> head(52, 0);
    std::vector<long> last_used(52, -1000000);
    std::vector<uint16_t> order;
    order.reserve(n);
    for (std::size_t step = 0; step < n; ++step) {
        long best_gap = -1;
        std::size_t best = n;
        for (int c = 0; c < 52; ++c) {
            if (head[c] >= queue[c].size()) continue;
            const uint16_t h = queue[c][head[c]];
            const Card a = cards[h][0], b = cards[h][1];
            if (queue[a][head[a]] != h || queue[b][head[b]] != h) continue;
            const long gap = std::min(long(step) - last_used[a], long(step) - last_used[b]);
            if (gap > best_gap || (gap == best_gap && h < best)) {
                best_gap = gap;
                best = h;
            }
        }
        if (best == n) norvik::panic("card_sum_order: no hand can go next at step {}", step);
        const Card a = cards[best][0], b = cards[best][1];
        ++head[a];
        if (b != a) ++head[b];
        last_used[a] = last_used[b] = long(step);
        order.push_back(uint16_t(best));
    }
    return order;
}

int32_t terminal_rake(int32_t pot, float rake_rate, float rake_cap) {
    if (!(pot >= 1 && rake_rate > 0.0f && rake_cap > 0.0f)) return 0;
    const float product = rake_rate * float(pot);
    const int32_t rake = std::max(0, std::min(round_saturating(rake_cap), round_saturating(product)));
    // A rate above 1 would take more than the pot and make winning cost chips.
    return std::min(rake, pot);
}

float terminal_payout(int32_t pot, float rake_rate, float rake_cap) {
    return float(pot - terminal_rake(pot, rake_rate, rake_cap));
}

ShowdownCoefficients showdown_coefficients(float payout, int32_t contribution) {
    return {0.5 * double(payout), double(contribution)};
}

void ShowdownScratch::grow(std::size_t entries) {
    if (prefix.size() < entries) prefix.resize(entries);
}

std::optional<CheckedHandRows> CheckedHandRows::check(std::span<const HandCards> cards,
                                                      std::span<const uint16_t> same, std::size_t opp_n) {
    if (cards.size() != same.size() || same_indexes_bad(same, opp_n)) return std::nullopt;
    if (lanes::use_avx2() ? !cards_ok_avx2(cards.data(), cards.size())
                          : !std::all_of(cards.begin(), cards.end(), [](const HandCards& c) {
                                return c[0] < 52 && c[1] < 52;
                            }))
        return std::nullopt;
    return CheckedHandRows(cards.data(), same.data(), cards.size(), opp_n);
}

void fold_values_from_sums(std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                           std::span<const float> opp_reach, const CardSums& cs, float payoff,
                           std::span<float> out, const CheckedHandRows* checked) {
    check_len(own_same.size(), own_cards.size(), "same-hand index");
    check_len(out.size(), own_cards.size(), "fold values");
    if (lanes::use_avx512() && fold_row_avx512(own_cards.data(), own_same.data(), own_cards.size(), opp_reach.data(),
                                               opp_reach.size(), cs, payoff, out.data()))
        return;
    const float total_f = cs.total;
    const float* sums_f = cs.card;
    const float* same_src = loadable(opp_reach.data(), opp_reach.size());
    // Inputs checked once for the whole row, so the loop needs no check per hand: the same
    // operations per hand as the checked loop below.
    const bool prechecked = checked && checked->covers(own_cards, own_same, opp_reach.size());
    if (lanes::use_avx2() && (prechecked || (cards_ok_avx2(own_cards.data(), own_cards.size()) &&
                                             !same_indexes_bad(own_same, opp_reach.size())))) {
        fold_row_avx2(own_cards.data(), own_same.data(), own_cards.size(), same_src, cs, payoff, out.data());
        return;
    }
    bool bad_same = false;
    for (std::size_t h = 0; h < own_cards.size(); ++h) {
        check_card_pair(own_cards[h]);
        const float sr = same_hand_reach_flagged(own_same[h], same_src, opp_reach.size(), bad_same);
        const float compat = ((total_f - sums_f[own_cards[h][0]]) - sums_f[own_cards[h][1]]) + sr;
        out[h] = payoff * compat;
    }
    if (bad_same) [[unlikely]]
        for (uint16_t same : own_same) same_hand_reach(same, same_src, opp_reach.size());
}

void fold_player_values(std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                        std::span<const HandCards> opp_cards, std::span<const float> opp_reach, float payoff,
                        std::span<float> out, CardSumOrder opp_order, const CheckedHandRows* checked) {
    check_len(own_same.size(), own_cards.size(), "same-hand index");
    check_len(opp_reach.size(), opp_cards.size(), "opponent reach");
    check_len(out.size(), own_cards.size(), "fold values");
    fold_values_from_sums(own_cards, own_same, opp_reach, opponent_card_sums(opp_cards, opp_reach, opp_order), payoff,
                          out, checked);
}

void showdown_player_values(std::span<const SdEntry> own, std::span<const SdEntry> opp,
                            std::span<const HandCards> opp_cards, std::span<const uint16_t> own_same,
                            std::span<const float> opp_reach, ShowdownCoefficients k, std::span<float> out,
                            ShowdownScratch&) {
    const std::size_t own_n = own_same.size();
    check_len(opp_reach.size(), opp_cards.size(), "opponent reach");
    check_len(out.size(), own_n, "showdown values");
    check_table_list(own, "own");
    check_table_list(opp, "opponent");
    std::fill(out.begin(), out.end(), 0.0f);
    const std::size_t last = own.size() - 2;
    if (last == 0) return;

    const float* reach = opp_reach.data();
    const std::size_t opp_last = opp.size() - 2;
    CardReachSums ux;
    for (uint16_t u : unlisted_hands(opp, opp_reach.size())) ux.add(opp_cards[u], reach[u]);
    const auto add = [&](const SdEntry& q, double& run, double (&rs)[52]) {
        const double r = reach[q.hand];
        run += r;
        rs[sd_card1(q.cards)] += r;
        rs[sd_card2(q.cards)] += r;
    };
    // The whole list first: the compatible reach every hand is weighed against.
    double all = 0.0, all_rs[52] = {};
    for (std::size_t j = 1; j <= opp_last; ++j) add(opp[j], all, all_rs);

    double lt = 0.0, lt_rs[52] = {}, le = 0.0, le_rs[52] = {};
    std::size_t pos_lt = 1, pos_le = 1;
    const float* same_src = loadable(reach, opp_reach.size());
    for (std::size_t i = 1; i <= last; ++i) {
        const SdEntry e = own[i];
        if (e.hand >= own_n) [[unlikely]]
            norvik::panic("terminal: showdown entry names own hand {} of {}", e.hand, own_n);
        // The trailing sentinel (0xFFFF) is above every real strength and stops both scans.
        while (opp[pos_lt].strength < e.strength) add(opp[pos_lt++], lt, lt_rs);
        while (opp[pos_le].strength <= e.strength) add(opp[pos_le++], le, le_rs);
        const Card c1 = sd_card1(e.cards), c2 = sd_card2(e.cards);
        const double same = same_hand_reach(own_same[e.hand], same_src, opp_reach.size());
        const double tied_unlisted = ux.disjoint_from(c1, c2);
        const double win = (lt - lt_rs[c1]) - lt_rs[c2];
        const double win_or_tie = (((le - le_rs[c1]) - le_rs[c2]) + same) + tied_unlisted;
        const double compat = (((all - all_rs[c1]) - all_rs[c2]) + same) + tied_unlisted;
        out[e.hand] = float(k.half_payout * (win + win_or_tie) - k.contribution * compat);
    }
}

void showdown_player_values(const SdSweepPlan& plan, std::span<const SdEntry> own_list,
                            std::span<const SdEntry> opp_list, std::span<const HandCards> own_cards,
                            std::span<const HandCards> opp_cards, std::span<const uint16_t> own_same,
                            std::span<const float> opp_reach, ShowdownCoefficients k, std::span<float> out,
                            ShowdownScratch& scratch, const ShowdownFold* fold) {
    if (own_list.data() != plan.own_list || opp_list.data() != plan.opp_list ||
        own_list.size() != plan.own.size() + 2 || opp_list.size() != std::size_t(plan.opp_count) + 2) [[unlikely]]
        norvik::panic("terminal: the sweep plan was built from another showdown table");
    const std::size_t own_n = own_same.size();
    check_len(opp_reach.size(), opp_cards.size(), "opponent reach");
    check_len(out.size(), own_n, "showdown values");
    check_len(own_cards.size(), own_n, "own cards");
    if (fold) check_fold(*fold, own_n, opp_reach.size());
    if (plan.own_hand_bound > own_n || plan.opp_hand_bound > opp_reach.size())
        norvik::panic("terminal: sweep plan indexes {} own and {} opponent hands, rows hold {} and {}",
                      plan.own_hand_bound, plan.opp_hand_bound, own_n, opp_reach.size());
    std::fill(out.begin(), out.end(), 0.0f);
    if (plan.own.empty() && !fold) return;

    const std::size_t n = plan.opp_count;
    scratch.grow(3 * n + 2);
    double* total = scratch.prefix.data();  // [k]: the k weakest opponent entries
    double* card = total + (n + 1);         // slots as laid out by the plan
    total[0] = card[0] = 0.0;

    // One prefix row: a card's running sum is read back from the slot its previous
    // addition wrote.
    const float* reach = opp_reach.data();
    const SdEntry* opp_entries = opp_list.data() + 1;
    double run = 0.0;
    SdSlotChain chain;
    for (std::size_t j = 0; j < n; ++j) {
        const SdEntry a = opp_entries[j];
        std::size_t prev1, prev2;
        chain.step(a.cards, j, n, prev1, prev2);
        const double x = reach[a.hand];
        run += x;
        total[j + 1] = run;
        card[1 + j] = card[prev1 / kSdSlotScale] + x;
        card[1 + n + j] = card[prev2 / kSdSlotScale] + x;
    }
    const bool fold_reach = fold && !fold->reach.empty();
    CardReachSums ux, all;
    for (uint16_t u : plan.unlisted) ux.add(opp_cards[u], reach[u]);
    all.total = run;
    for (int c = 0; c < 52; ++c) all.card[c] = card[chain.last[c] / kSdSlotScale];
    const float* same_src = loadable(reach, opp_reach.size());
    bool bad_same = false;
    // The fold's f32 sums (write_fold_values' form), its values written in the same pass.
    FoldSums fs;
    if (fold_reach)
        fs = FoldSums(opponent_card_sums(opp_cards, fold->reach, fold->reach_order), fold->payoff);
    else if (fold)
        fs = FoldSums(all, ux, fold->payoff);
    const float* fold_src = fold_reach ? loadable(fold->reach.data(), opp_reach.size()) : same_src;
    const auto own_values = [&](auto with_unlisted, auto fold_mode) {
        constexpr int kFold = decltype(fold_mode)::value;  // 0 none, 1 the showdown's reach, 2 its own
        const SdEntry* own_entries = own_list.data() + 1;
        for (std::size_t i = 0, own_count = plan.own.size(); i < own_count; ++i) {
            const SdSweepOwn& o = plan.own[i];
            // The entry carries the hand's cards too (the plan's slots were resolved from them).
            const SdEntry e = own_entries[i];
            const std::size_t hand = e.hand;
            const Card c1 = sd_card1(e.cards), c2 = sd_card2(e.cards);
            const float same_f = same_hand_reach_flagged(own_same[hand], same_src, opp_reach.size(), bad_same);
            const double same = same_f;
            constexpr std::size_t k8 = kSdSlotScale;
            const double win = (total[o.lt / k8] - card[o.lt1 / k8]) - card[o.lt2 / k8];
            double win_or_tie = ((total[o.le / k8] - card[o.le1 / k8]) - card[o.le2 / k8]) + same;
            double compat = all.disjoint_from(c1, c2) + same;
            if constexpr (decltype(with_unlisted)::value) {
                const double tied_unlisted = ux.disjoint_from(c1, c2);
                win_or_tie += tied_unlisted;
                compat += tied_unlisted;
            }
            out[hand] = float(k.half_payout * (win + win_or_tie) - k.contribution * compat);
            if constexpr (kFold == 1) fold->out[hand] = fs.value(c1, c2, same_f);
            if constexpr (kFold == 2) {
                const float fold_same = same_hand_reach_flagged(own_same[hand], fold_src, opp_reach.size(), bad_same);
                fold->out[hand] = fs.value(c1, c2, fold_same);
            }
        }
    };
    // Reach is never negative: a zero total means every unlisted hand has none, and adding
    // +0 to these sums (never −0) changes no bit.
    const auto with_fold = [&](auto with_unlisted) {
        if (fold_reach)
            own_values(with_unlisted, std::integral_constant<int, 2>{});
        else if (fold)
            own_values(with_unlisted, std::integral_constant<int, 1>{});
        else
            own_values(with_unlisted, std::integral_constant<int, 0>{});
    };
    if (ux.total == 0.0)
        with_fold(std::false_type{});
    else
        with_fold(std::true_type{});
    // The own hands without an entry (within own_hand_bound, checked above) are the fold's only.
    if (fold)
        for (uint16_t h : plan.own_unlisted) {
            const HandCards& c = own_cards[h];
            check_card_pair(c);
            const float same = same_hand_reach_flagged(own_same[h], fold_src, opp_reach.size(), bad_same);
            fold->out[h] = fs.value(c[0], c[1], same);
        }
    // A bad same-hand index panics with its message here, outside the loops.
    if (bad_same) [[unlikely]]
        for (uint16_t same : own_same) same_hand_reach(same, same_src, opp_reach.size());
}

namespace {

// Whether an index names no opponent hand and is not kNoSameHand: with w = index + 1
// (kNoSameHand wraps to 0), exactly when w > opp_n.
bool same_indexes_bad_scalar(const uint16_t* p, std::size_t n, std::size_t opp_n) {
    bool bad = false;
    for (std::size_t h = 0; h < n; ++h) bad |= std::size_t(uint16_t(p[h] + 1)) > opp_n;
    return bad;
}
NORVIK_AVX2 bool same_indexes_bad_avx2(const uint16_t* p, std::size_t n, std::size_t opp_n) {
    const __m256i one = _mm256_set1_epi16(1), lim = _mm256_set1_epi16(short(uint16_t(opp_n)));
    __m256i over = _mm256_setzero_si256();
    std::size_t h = 0;
    if (n < 16) return same_indexes_bad_scalar(p, n, opp_n);
    const auto block = [&](std::size_t at) NORVIK_AVX2 {
        const __m256i w = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at)), one);
        over = _mm256_or_si256(over, _mm256_xor_si256(_mm256_max_epu16(w, lim), lim));
    };
    for (; h + 16 <= n; h += 16) block(h);
    // The last block ends at the row's end, overlapping the one before.
    if (h < n) block(n - 16);
    return !_mm256_testz_si256(over, over);
}
bool same_indexes_bad(std::span<const uint16_t> same, std::size_t opp_n) {
    if (opp_n >= 0xFFFF) return false;  // every index is a hand or kNoSameHand
    return lanes::use_avx2() ? same_indexes_bad_avx2(same.data(), same.size(), opp_n)
                             : same_indexes_bad_scalar(same.data(), same.size(), opp_n);
}

// Rows of the lane kernel in its scratch, `s` doubles per slot (4 for up to four lanes, so
// the rows of a small chunk take half the cache, else 8): the opponent's reach (one zero row
// after it, which a hand without a copy reads), the prefix total and card slots as in the
// one-lane kernel, the whole-list and the unlisted card sums.
struct LaneRows {
    std::size_t s;  // doubles per slot
    float* reach;   // (opp hands + 1) rows: f32, which f64 holds exactly, in half the room
    double* total;  // n + 1 rows
    double* card;   // 2n + 1 rows
    double* all;    // 53 rows: total, then cards
    double* ux;     // 53 rows
    float* values;  // own hands × s, interleaved as the own pass writes them
    float* folds;   // likewise the lanes' fold values
};
constexpr std::size_t L8 = kPlanLanes;
constexpr std::size_t L4 = 4;

LaneRows lane_rows(ShowdownScratch& scratch, std::size_t n, std::size_t opp_n, std::size_t own_n, std::size_t s) {
    // Sized at once for eight lanes and the longest list (n is at most opp_n), so the rows
    // are not regrown chunk by chunk: a regrown vector's old block stays resident with the
    // thread's allocator for a while, and over every thread that is about a MiB.
    const std::size_t m = std::max(n, opp_n);
    scratch.grow(L8 * ((m + 1) + (2 * m + 1) + 2 * 53) + own_n * L8 + (L8 * (opp_n + 1) + 1) / 2);
    double* p = scratch.prefix.data();
    LaneRows r;
    r.s = s;
    r.total = p;
    r.card = r.total + s * (n + 1);
    r.all = r.card + s * (2 * n + 1);
    r.ux = r.all + s * 53;
    r.values = reinterpret_cast<float*>(r.ux + s * 53);
    r.folds = r.values + own_n * L8;
    r.reach = r.folds + own_n * L8;
    return r;
}


// Rows a0..a3 of a 4 × 4 block of floats to its columns, in each 128-bit half at once.
// The blocks are loaded as halves, so no shuffle crosses a half: those take several
// operations on processors whose vector units are 128 bits wide.
NORVIK_AVX2 inline void transpose4_halves(__m256& a0, __m256& a1, __m256& a2, __m256& a3) {
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
    const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
    a0 = _mm256_shuffle_ps(t0, t2, 0x44), a1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    a2 = _mm256_shuffle_ps(t1, t3, 0x44), a3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}
// Four floats at lo and four at hi as one register's halves.
NORVIK_AVX2 inline __m256 load_halves(const float* lo, const float* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// The lanes' reach rows interleaved (hand h of lane j at h × S + j, lanes past the rows 0),
// one transpose per eight hands.
template <std::size_t S>
NORVIK_AVX2 void interleave_reach_avx2(std::span<const float* const> opp_reach, std::size_t opp_n, float* out) {
    const std::size_t lanes = opp_reach.size();
    const float* src[S];
    for (std::size_t j = 0; j < S; ++j) src[j] = opp_reach[std::min(j, lanes - 1)];
    const __m256 keep = _mm256_castsi256_ps(lanes::avx2::tail_mask(lanes == L8 ? 0 : lanes));
    const __m256 mask = lanes == L8 ? _mm256_castsi256_ps(_mm256_set1_epi32(-1)) : keep;
    std::size_t h = 0;
    if constexpr (S == L8) {
        for (; h + 8 <= opp_n; h += 8) {
            // y_k: lanes k and k + 4 of hands h..h+3, z_k the same of hands h+4..h+7;
            // transposed, y_i's halves are hand h + i's lanes 0–3 and 4–7.
            __m256 y0 = load_halves(src[0] + h, src[4] + h), y1 = load_halves(src[1] + h, src[5] + h);
            __m256 y2 = load_halves(src[2] + h, src[6] + h), y3 = load_halves(src[3] + h, src[7] + h);
            __m256 z0 = load_halves(src[0] + h + 4, src[4] + h + 4), z1 = load_halves(src[1] + h + 4, src[5] + h + 4);
            __m256 z2 = load_halves(src[2] + h + 4, src[6] + h + 4), z3 = load_halves(src[3] + h + 4, src[7] + h + 4);
            transpose4_halves(y0, y1, y2, y3);
            transpose4_halves(z0, z1, z2, z3);
            const __m256 o[8] = {y0, y1, y2, y3, z0, z1, z2, z3};
            for (std::size_t i = 0; i < 8; ++i) _mm256_storeu_ps(out + (h + i) * S, _mm256_and_ps(o[i], mask));
        }
    } else {
        // Both halves hold four lanes of one hand, so both take the lanes' mask.
        const __m128 m = _mm256_castps256_ps128(mask);
        const __m256 mask2 = _mm256_set_m128(m, m);
        for (; h + 8 <= opp_n; h += 8) {
            // y_k: lane k's hands h..h+7; transposed, y_i's halves are hands h + i and h + 4 + i.
            __m256 y0 = _mm256_loadu_ps(src[0] + h), y1 = _mm256_loadu_ps(src[1] + h);
            __m256 y2 = _mm256_loadu_ps(src[2] + h), y3 = _mm256_loadu_ps(src[3] + h);
            transpose4_halves(y0, y1, y2, y3);
            const __m256 o[4] = {y0, y1, y2, y3};
            for (std::size_t i = 0; i < 4; ++i) {
                const __m256 v = _mm256_and_ps(o[i], mask2);
                _mm_storeu_ps(out + (h + i) * S, _mm256_castps256_ps128(v));
                _mm_storeu_ps(out + (h + 4 + i) * S, _mm256_extractf128_ps(v, 1));
            }
        }
    }
    for (; h < opp_n; ++h) {
        float* row = out + h * S;
        for (std::size_t j = 0; j < lanes; ++j) row[j] = opp_reach[j][h];
        for (std::size_t j = lanes; j < S; ++j) row[j] = 0.0f;
    }
}

// The unlisted hands' total and card sums, lane by lane in the plan's order.
template <std::size_t S>
NORVIK_AVX2 inline void add_lane_row(double* to, __m256d x0, __m256d x1) {
    _mm256_storeu_pd(to, _mm256_add_pd(_mm256_loadu_pd(to), x0));
    if constexpr (S == L8) _mm256_storeu_pd(to + 4, _mm256_add_pd(_mm256_loadu_pd(to + 4), x1));
}
template <std::size_t S>
NORVIK_AVX2 void unlisted_sums_avx2(std::span<const uint16_t> unlisted, std::span<const HandCards> opp_cards,
                                    const LaneRows& r) {
    for (uint16_t u : unlisted) {
        const HandCards& c = opp_cards[u];
        check_card_pair(c);
        const float* x = r.reach + std::size_t(u) * S;
        const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(x));
        const __m256d x1 = S == L8 ? _mm256_cvtps_pd(_mm_loadu_ps(x + 4)) : _mm256_setzero_pd();
        add_lane_row<S>(r.ux, x0, x1);
        add_lane_row<S>(r.ux + (1 + c[0]) * S, x0, x1);
        add_lane_row<S>(r.ux + (1 + c[1]) * S, x0, x1);
    }
}

// Whether any unlisted opponent hand has reach in a lane. In a solve's walks these hands hold
// the runout's cards, and the chance step removed their reach: a look at their rows is
// cheaper than their sums, which then stay zero and are neither formed nor read.
// (A −0 counts here; its sums then come to +0, which lane_inputs' totals report as none.)
template <std::size_t S>
NORVIK_AVX2 bool unlisted_reach_avx2(std::span<const uint16_t> unlisted, const float* reach) {
    __m128 any = _mm_setzero_ps();
    for (uint16_t u : unlisted) {
        const float* x = reach + std::size_t(u) * S;
        any = _mm_or_ps(any, _mm_loadu_ps(x));
        if constexpr (S == L8) any = _mm_or_ps(any, _mm_loadu_ps(x + 4));
    }
    return !_mm_testz_si128(_mm_castps_si128(any), _mm_castps_si128(any));
}
bool unlisted_reach(std::span<const uint16_t> unlisted, const LaneRows& r) {
    const std::size_t s = r.s;
    if (lanes::use_avx2()) return (s == L4 ? unlisted_reach_avx2<L4> : unlisted_reach_avx2<L8>)(unlisted, r.reach);
    bool any = false;
    for (uint16_t u : unlisted)
        for (std::size_t j = 0; j < s; ++j) any |= r.reach[std::size_t(u) * s + j] != 0.0f;
    return any;
}

// The sums every lane shares the shape of: the reach rows, the unlisted hands' sums (in the
// plan's order, CardReachSums::add's additions) and the prefix row's start. True when some
// lane's unlisted hands hold reach; otherwise `r.ux` is left unwritten, its sums being zero.
bool lane_inputs(const SdSweepPlan& plan, std::span<const HandCards> opp_cards, std::span<const float* const> opp_reach,
                 const LaneRows& r, std::size_t opp_n) {
    const std::size_t lanes = opp_reach.size(), s = r.s;
    if (lanes::use_avx2())
        (s == L4 ? interleave_reach_avx2<L4> : interleave_reach_avx2<L8>)(opp_reach, opp_n, r.reach);
    else
        for (std::size_t h = 0; h < opp_n; ++h) {
            float* row = r.reach + h * s;
            for (std::size_t j = 0; j < lanes; ++j) row[j] = opp_reach[j][h];
            for (std::size_t j = lanes; j < s; ++j) row[j] = 0.0f;
        }
    std::fill_n(r.reach + opp_n * s, s, 0.0f);
    std::fill_n(r.total, s, 0.0);
    std::fill_n(r.card, s, 0.0);
    if (!unlisted_reach(plan.unlisted, r)) return false;
    std::fill_n(r.ux, 53 * s, 0.0);
    if (lanes::use_avx2())
        (s == L4 ? unlisted_sums_avx2<L4> : unlisted_sums_avx2<L8>)(plan.unlisted, opp_cards, r);
    else
        for (uint16_t u : plan.unlisted) {
            const HandCards& c = opp_cards[u];
            check_card_pair(c);
            const float* x = r.reach + std::size_t(u) * s;
            for (std::size_t j = 0; j < s; ++j) {
                r.ux[j] += double(x[j]);
                r.ux[(1 + c[0]) * s + j] += double(x[j]);
                r.ux[(1 + c[1]) * s + j] += double(x[j]);
            }
        }
    // Reach is never negative, so a zero total means every card row is +0 as well.
    for (std::size_t j = 0; j < lanes; ++j)
        if (r.ux[j] != 0.0) return true;
    return false;
}


// The card rows' lanes turned into each lane's 52 floats: four cards of four lanes at a time,
// converted as the scalar loop converts them and then transposed.
NORVIK_AVX2 void lane_fold_cards_avx2(const LaneRows& r, bool with_ux, std::span<CardSums> out) {
    const std::size_t s = r.s, lanes = out.size();
    for (std::size_t half = 0; half * 4 < lanes; ++half) {
        const std::size_t l0 = half * 4, here = std::min<std::size_t>(4, lanes - l0);
        for (std::size_t c = 0; c < 52; c += 4) {
            __m128 v[4];
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t x = (1 + c + k) * s + l0;
                __m256d a = _mm256_loadu_pd(r.all + x);
                if (with_ux) a = _mm256_add_pd(a, _mm256_loadu_pd(r.ux + x));
                v[k] = _mm256_cvtpd_ps(a);
            }
            _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
            for (std::size_t l = 0; l < here; ++l) _mm_storeu_ps(out[l0 + l].card + c, v[l]);
        }
    }
}

// Lane j of the interleaved values (hand h at h × s + j) to row j of `out` (hand h at
// j × own_n + h), for the first `lanes` lanes.
void deinterleave_scalar(const float* in, std::size_t own_n, std::size_t s, std::size_t lanes, float* out) {
    for (std::size_t j = 0; j < lanes; ++j)
        for (std::size_t h = 0; h < own_n; ++h) out[j * own_n + h] = in[h * s + j];
}
NORVIK_AVX2 void deinterleave8_avx2(const float* in, std::size_t own_n, std::size_t lanes, float* out) {
    std::size_t h = 0;
    for (; h + 8 <= own_n; h += 8) {
        // y_k: hands k and k + 4, lanes 0–3; z_k: the same hands, lanes 4–7. Transposed,
        // y_j's halves are lane j's hands 0–3 and 4–7.
        const float* b = in + h * L8;
        __m256 y0 = load_halves(b, b + 32), y1 = load_halves(b + 8, b + 40);
        __m256 y2 = load_halves(b + 16, b + 48), y3 = load_halves(b + 24, b + 56);
        __m256 z0 = load_halves(b + 4, b + 36), z1 = load_halves(b + 12, b + 44);
        __m256 z2 = load_halves(b + 20, b + 52), z3 = load_halves(b + 28, b + 60);
        transpose4_halves(y0, y1, y2, y3);
        transpose4_halves(z0, z1, z2, z3);
        const __m256 o[8] = {y0, y1, y2, y3, z0, z1, z2, z3};
        for (std::size_t j = 0; j < lanes; ++j) _mm256_storeu_ps(out + j * own_n + h, o[j]);
    }
    for (; h < own_n; ++h)
        for (std::size_t j = 0; j < lanes; ++j) out[j * own_n + h] = in[h * L8 + j];
}
// Four lanes: y_k holds hands k and k + 4; transposed, y_j's halves are lane j's hands 0–3
// and 4–7.
NORVIK_AVX2 void deinterleave4_avx2(const float* in, std::size_t own_n, std::size_t lanes, float* out) {
    std::size_t h = 0;
    for (; h + 8 <= own_n; h += 8) {
        const float* b = in + h * L4;
        __m256 y0 = load_halves(b, b + 16), y1 = load_halves(b + 4, b + 20);
        __m256 y2 = load_halves(b + 8, b + 24), y3 = load_halves(b + 12, b + 28);
        transpose4_halves(y0, y1, y2, y3);
        const __m256 o[4] = {y0, y1, y2, y3};
        for (std::size_t j = 0; j < lanes; ++j) _mm256_storeu_ps(out + j * own_n + h, o[j]);
    }
    for (; h < own_n; ++h)
        for (std::size_t j = 0; j < lanes; ++j) out[j * own_n + h] = in[h * L4 + j];
}
void deinterleave(const float* in, std::size_t own_n, std::size_t s, std::size_t lanes, float* out) {
    if (!lanes::use_avx2())
        deinterleave_scalar(in, own_n, s, lanes, out);
    else if (s == L4)
        deinterleave4_avx2(in, own_n, lanes, out);
    else
        deinterleave8_avx2(in, own_n, lanes, out);
}

// Lane j's card sums, all + ux (ux only where it holds reach, else +0 adds nothing), as floats.
void lane_fold_sums(const LaneRows& r, bool with_ux, std::span<CardSums> out) {
    const std::size_t s = r.s, lanes = out.size();
    for (std::size_t j = 0; j < lanes; ++j) out[j].total = float(with_ux ? r.all[j] + r.ux[j] : r.all[j]);
    if (lanes::use_avx2()) return lane_fold_cards_avx2(r, with_ux, out);
    for (std::size_t j = 0; j < lanes; ++j)
        for (std::size_t c = 0; c < 52; ++c) {
            const std::size_t x = (1 + c) * s + j;
            out[j].card[c] = float(with_ux ? r.all[x] + r.ux[x] : r.all[x]);
        }
}

// One own hand's fold values in every lane, holding cards c1 − 1 and c2 − 1: fold_values_from_sums'
// f32 operations on the sums lane_fold_sums rounds.
void lane_fold_scalar(const LaneRows& r, bool unlisted, std::size_t c1, std::size_t c2, const float* same,
                      const float* fold_pay, float* out) {
    const std::size_t s = r.s;
    for (std::size_t l = 0; l < s; ++l) {
        const float total = float(unlisted ? r.all[l] + r.ux[l] : r.all[l]);
        const float s1 = float(unlisted ? r.all[c1 * s + l] + r.ux[c1 * s + l] : r.all[c1 * s + l]);
        const float s2 = float(unlisted ? r.all[c2 * s + l] + r.ux[c2 * s + l] : r.all[c2 * s + l]);
        const float fc = ((total - s1) - s2) + same[l];
        out[l] = fold_pay[l] * fc;
    }
}

void lanes_planned_scalar(const SdSweepPlan& plan, const SdEntry* own_entries, const SdEntry* opp_entries,
                          const uint16_t* own_same, std::size_t opp_n, const double* hp, const double* cc,
                          const LaneRows& r, float* out, bool unlisted, const float* fold_pay, float* fold_out,
                          const HandCards* own_cards) {
    const std::size_t n = plan.opp_count, s = r.s;
    double run[L8] = {};
    SdSlotChain chain;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t prev1, prev2;
        chain.step(opp_entries[j].cards, j, n, prev1, prev2);
        const float* x = r.reach + std::size_t(opp_entries[j].hand) * s;
        double* t = r.total + (j + 1) * s;
        double* c1 = r.card + (1 + j) * s;
        double* c2 = r.card + (1 + n + j) * s;
        const double* p1 = r.card + prev1 / kSdSlotScale * s;
        const double* p2 = r.card + prev2 / kSdSlotScale * s;
        for (std::size_t l = 0; l < s; ++l) {
            run[l] += x[l];
            t[l] = run[l];
            c1[l] = p1[l] + x[l];
            c2[l] = p2[l] + x[l];
        }
    }
    for (std::size_t l = 0; l < s; ++l) r.all[l] = run[l];
    for (int c = 0; c < 52; ++c)
        for (std::size_t l = 0; l < s; ++l)
            r.all[(1 + c) * s + l] = r.card[std::size_t(chain.last[c]) / kSdSlotScale * s + l];
    for (std::size_t i = 0; i < plan.own.size(); ++i) {
        const SdSweepOwn& o = plan.own[i];
        const SdEntry e = own_entries[i];
        const std::size_t c1 = 1 + sd_card1(e.cards), c2 = 1 + sd_card2(e.cards);
        const float* same = r.reach + std::size_t(std::min<std::size_t>(own_same[e.hand], opp_n)) * s;
        float* v = out + std::size_t(e.hand) * s;
        for (std::size_t l = 0; l < s; ++l) {
            constexpr std::size_t k8 = kSdSlotScale;
            const double win = (r.total[o.lt / k8 * s + l] - r.card[o.lt1 / k8 * s + l]) - r.card[o.lt2 / k8 * s + l];
            double win_or_tie =
                ((r.total[o.le / k8 * s + l] - r.card[o.le1 / k8 * s + l]) - r.card[o.le2 / k8 * s + l]) + same[l];
            double compat = ((r.all[l] - r.all[c1 * s + l]) - r.all[c2 * s + l]) + same[l];
            if (unlisted) {
                const double tied = (r.ux[l] - r.ux[c1 * s + l]) - r.ux[c2 * s + l];
                win_or_tie += tied;
                compat += tied;
            }
            v[l] = float(hp[l] * (win + win_or_tie) - cc[l] * compat);
        }
        if (fold_out) lane_fold_scalar(r, unlisted, c1, c2, same, fold_pay, fold_out + std::size_t(e.hand) * s);
    }
    if (!fold_out) return;
    // The own hands without an entry are not in the list: only their folds are valued.
    for (const uint16_t h : plan.own_unlisted) {
        const std::size_t c1 = 1 + std::size_t(own_cards[h][0]), c2 = 1 + std::size_t(own_cards[h][1]);
        const float* same = r.reach + std::size_t(std::min<std::size_t>(own_same[h], opp_n)) * s;
        lane_fold_scalar(r, unlisted, c1, c2, same, fold_pay, fold_out + std::size_t(h) * s);
    }
}

// kHalves 1: lanes 0–3 (chunks of up to four showdowns) on rows of four doubles; 2: eight.
template <bool kUnlisted, int kHalves, bool kFolds>
NORVIK_AVX2 void lanes_planned_avx2(const SdSweepPlan& plan, const SdEntry* own_entries, const SdEntry* opp_entries,
                                    const uint16_t* own_same, std::size_t opp_n, const double* hp, const double* cc,
                                    const LaneRows& r, float* out, const float* fold_pay, float* fold_out,
                                    const HandCards* own_cards) {
    constexpr std::size_t S = std::size_t(kHalves) * 4;
    static_assert(kSdSlotScale == 8);
    // A scaled slot's row of S doubles: (slot × 8) × S bytes on, one scaled address.
    const auto at_slot = [](const double* base, std::size_t scaled) {
        return reinterpret_cast<const double*>(reinterpret_cast<const char*>(base) + scaled * S);
    };
    const std::size_t n = plan.opp_count;
    __m256d run0 = _mm256_setzero_pd(), run1 = _mm256_setzero_pd();
    // Held in locals: the stores below would otherwise make the compiler read them anew.
    double* total = r.total;
    double* card = r.card;
    const float* reach = r.reach;
    double* all = r.all;
    SdSlotChain chain;
    for (std::size_t j = 0; j < n; ++j) {
        const SdEntry a = opp_entries[j];
        std::size_t prev1, prev2;
        chain.step(a.cards, j, n, prev1, prev2);
        const float* x = reach + std::size_t(a.hand) * S;
        const double* p1 = at_slot(card, prev1);
        const double* p2 = at_slot(card, prev2);
        double* t = total + (j + 1) * S;
        double* c1 = card + (1 + j) * S;
        double* c2 = card + (1 + n + j) * S;
        const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(x));
        run0 = _mm256_add_pd(run0, x0);
        _mm256_storeu_pd(t, run0);
        _mm256_storeu_pd(c1, _mm256_add_pd(_mm256_loadu_pd(p1), x0));
        _mm256_storeu_pd(c2, _mm256_add_pd(_mm256_loadu_pd(p2), x0));
        if constexpr (kHalves == 2) {
            const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(x + 4));
            run1 = _mm256_add_pd(run1, x1);
            _mm256_storeu_pd(t + 4, run1);
            _mm256_storeu_pd(c1 + 4, _mm256_add_pd(_mm256_loadu_pd(p1 + 4), x1));
            _mm256_storeu_pd(c2 + 4, _mm256_add_pd(_mm256_loadu_pd(p2 + 4), x1));
        }
    }
    _mm256_storeu_pd(all, run0);
    if constexpr (kHalves == 2) _mm256_storeu_pd(all + 4, run1);
    for (int c = 0; c < 52; ++c) {
        const double* src = at_slot(card, chain.last[c]);
        _mm256_storeu_pd(all + (1 + c) * S, _mm256_loadu_pd(src));
        if constexpr (kHalves == 2) _mm256_storeu_pd(all + (1 + c) * S + 4, _mm256_loadu_pd(src + 4));
    }
    const __m256d hp0 = _mm256_loadu_pd(hp), hp1 = _mm256_loadu_pd(hp + 4);
    const __m256d cc0 = _mm256_loadu_pd(cc), cc1 = _mm256_loadu_pd(cc + 4);
    const __m256d all0 = _mm256_loadu_pd(all), all1 = kHalves == 2 ? _mm256_loadu_pd(all + 4) : all0;
    const __m256d ux0 = kUnlisted ? _mm256_loadu_pd(r.ux) : _mm256_setzero_pd();
    const __m256d ux1 = kUnlisted && kHalves == 2 ? _mm256_loadu_pd(r.ux + 4) : ux0;
    // Each row's halves are read together, so its address is dead after one use: with the
    // halves taken one after the other, every address stayed live across both and the
    // eight-lane loop spilled them.
    struct Pair {
        __m256d lo, hi;
    };
    const auto load = [](const double* p) NORVIK_AVX2 {
        return Pair{_mm256_loadu_pd(p), kHalves == 2 ? _mm256_loadu_pd(p + 4) : _mm256_setzero_pd()};
    };
    const auto widen = [](const float* p) NORVIK_AVX2 {
        return Pair{_mm256_cvtps_pd(_mm_loadu_ps(p)),
                    kHalves == 2 ? _mm256_cvtps_pd(_mm_loadu_ps(p + 4)) : _mm256_setzero_pd()};
    };
    const auto sub = [](Pair x, Pair y) NORVIK_AVX2 { return Pair{_mm256_sub_pd(x.lo, y.lo), _mm256_sub_pd(x.hi, y.hi)}; };
    const auto add = [](Pair x, Pair y) NORVIK_AVX2 { return Pair{_mm256_add_pd(x.lo, y.lo), _mm256_add_pd(x.hi, y.hi)}; };
    const auto mul = [](Pair x, Pair y) NORVIK_AVX2 { return Pair{_mm256_mul_pd(x.lo, y.lo), _mm256_mul_pd(x.hi, y.hi)}; };
    const Pair hpv{hp0, hp1}, ccv{cc0, cc1}, allv{all0, all1}, uxv{ux0, ux1};
    // A fold's values per lane: fold_values_from_sums' f32 operations on the sums
    // lane_fold_sums rounds (each f64 list sum, with the unlisted one, rounded once). Four
    // lanes stay in 128-bit registers: 256-bit float operations take two issue slots on
    // processors whose vector units are 128 bits wide.
    const auto f32 = [](Pair x) NORVIK_AVX2 {
        const __m128 lo = _mm256_cvtpd_ps(x.lo);
        if constexpr (kHalves == 2)
            return _mm256_set_m128(_mm256_cvtpd_ps(x.hi), lo);
        else
            return lo;
    };
    using F32 = decltype(f32(Pair{}));
    const auto load_f32 = [](const float* p) NORVIK_AVX2 {
        if constexpr (kHalves == 2)
            return _mm256_loadu_ps(p);
        else
            return _mm_loadu_ps(p);
    };
    const auto fold_op = [](F32 total, F32 s1, F32 s2, F32 same, F32 pay) NORVIK_AVX2 {
        if constexpr (kHalves == 2)
            return _mm256_mul_ps(pay, _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(total, s1), s2), same));
        else
            return _mm_mul_ps(pay, _mm_add_ps(_mm_sub_ps(_mm_sub_ps(total, s1), s2), same));
    };
    const F32 fold_total = kFolds ? f32(kUnlisted ? add(allv, uxv) : allv) : F32{};
    const F32 fold_payv = kFolds ? load_f32(fold_pay) : F32{};
    // `same`: the own hand's copy in the f32 reach rows, read as it is.
    const auto fold = [&](Pair a1, Pair a2, Pair u1, Pair u2, const float* same, float* dst) NORVIK_AVX2 {
        const F32 s1 = f32(kUnlisted ? add(a1, u1) : a1), s2 = f32(kUnlisted ? add(a2, u2) : a2);
        const F32 fv = fold_op(fold_total, s1, s2, load_f32(same), fold_payv);
        if constexpr (kHalves == 2)
            _mm256_storeu_ps(dst, fv);
        else
            _mm_storeu_ps(dst, fv);
    };
    const SdSweepOwn* o = plan.own.data();
    const SdSweepOwn* const o_end = o + plan.own.size();
    for (const SdEntry* e = own_entries; o != o_end; ++o, ++e) {
        const uint16_t cards = e->cards;
        const std::size_t hand = e->hand;
        const std::size_t c1 = (1 + std::size_t(sd_card1(cards))) * S;
        const std::size_t c2 = (1 + std::size_t(sd_card2(cards))) * S;
        const Pair win = sub(sub(load(at_slot(total, o->lt)), load(at_slot(card, o->lt1))), load(at_slot(card, o->lt2)));
        const float* same = reach + std::min<std::size_t>(own_same[hand], opp_n) * S;
        const Pair sm = widen(same);
        // Read even without a tie (le = lt, its slots lt's, so the terms equal win's): a
        // branch on it mispredicts at every tie class.
        Pair wot = add(sub(sub(load(at_slot(total, o->le)), load(at_slot(card, o->le1))), load(at_slot(card, o->le2))), sm);
        const Pair a1 = load(all + c1), a2 = load(all + c2);
        Pair compat = add(sub(sub(allv, a1), a2), sm);
        Pair u1{}, u2{};
        if constexpr (kUnlisted) {
            u1 = load(r.ux + c1), u2 = load(r.ux + c2);
            const Pair tied = sub(sub(uxv, u1), u2);
            wot = add(wot, tied);
            compat = add(compat, tied);
        }
        const Pair v = sub(mul(hpv, add(win, wot)), mul(ccv, compat));
        if constexpr (kHalves == 2)
            _mm256_storeu_ps(out + hand * S, _mm256_set_m128(_mm256_cvtpd_ps(v.hi), _mm256_cvtpd_ps(v.lo)));
        else
            _mm_storeu_ps(out + hand * S, _mm256_cvtpd_ps(v.lo));
        if constexpr (kFolds) fold(a1, a2, u1, u2, same, fold_out + hand * S);
    }
    if constexpr (kFolds) {
        // The own hands without an entry are not in the list: only their folds are valued.
        for (const uint16_t h : plan.own_unlisted) {
            const std::size_t c1 = (1 + std::size_t(own_cards[h][0])) * S;
            const std::size_t c2 = (1 + std::size_t(own_cards[h][1])) * S;
            const float* same = reach + std::min<std::size_t>(own_same[h], opp_n) * S;
            Pair u1{}, u2{};
            if constexpr (kUnlisted) u1 = load(r.ux + c1), u2 = load(r.ux + c2);
            fold(load(all + c1), load(all + c2), u1, u2, same, fold_out + std::size_t(h) * S);
        }
    }
}

// The eight-lane body with each slot's lanes in one 512-bit register: the same operations
// per lane, in the same order, as the AVX2 and scalar bodies.
template <bool kUnlisted, bool kFolds>
NORVIK_AVX512 void lanes_planned_avx512(const SdSweepPlan& plan, const SdEntry* own_entries,
                                        const SdEntry* opp_entries, const uint16_t* own_same, std::size_t opp_n,
                                        const double* hp, const double* cc, const LaneRows& r, float* out,
                                        const float* fold_pay, float* fold_out, const HandCards* own_cards) {
    static_assert(kSdSlotScale == L8);
    const auto at_slot = [](const double* base, std::size_t scaled) {
        return reinterpret_cast<const double*>(reinterpret_cast<const char*>(base) + scaled * L8);
    };
    const std::size_t n = plan.opp_count;
    __m512d run = _mm512_setzero_pd();
    double* total = r.total;
    double* card = r.card;
    SdSlotChain chain;
    for (std::size_t j = 0; j < n; ++j) {
        const SdEntry a = opp_entries[j];
        std::size_t prev1, prev2;
        chain.step(a.cards, j, n, prev1, prev2);
        const __m512d x = _mm512_cvtps_pd(_mm256_loadu_ps(r.reach + std::size_t(a.hand) * L8));
        run = _mm512_add_pd(run, x);
        _mm512_storeu_pd(total + (j + 1) * L8, run);
        _mm512_storeu_pd(card + (1 + j) * L8, _mm512_add_pd(_mm512_loadu_pd(at_slot(card, prev1)), x));
        _mm512_storeu_pd(card + (1 + n + j) * L8, _mm512_add_pd(_mm512_loadu_pd(at_slot(card, prev2)), x));
    }
    _mm512_storeu_pd(r.all, run);
    for (int c = 0; c < 52; ++c)
        _mm512_storeu_pd(r.all + (1 + c) * L8, _mm512_loadu_pd(at_slot(card, chain.last[c])));
    const __m512d hpv = _mm512_loadu_pd(hp), ccv = _mm512_loadu_pd(cc);
    const __m512d all = _mm512_loadu_pd(r.all), ux = kUnlisted ? _mm512_loadu_pd(r.ux) : _mm512_setzero_pd();
    const auto f32 = [](__m512d x) NORVIK_AVX512 { return _mm512_maskz_cvtpd_ps(0xFF, x); };
    const __m256 fold_total = kFolds ? f32(kUnlisted ? _mm512_add_pd(all, ux) : all) : _mm256_setzero_ps();
    const __m256 fold_payv = kFolds ? _mm256_loadu_ps(fold_pay) : _mm256_setzero_ps();
    // `same`: the own hand's copy in the f32 reach rows, read as it is.
    const auto fold = [&](__m512d a1, __m512d a2, __m512d u1, __m512d u2, const float* same, float* dst) NORVIK_AVX512 {
        const __m256 s1 = f32(kUnlisted ? _mm512_add_pd(a1, u1) : a1);
        const __m256 s2 = f32(kUnlisted ? _mm512_add_pd(a2, u2) : a2);
        const __m256 fc = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(fold_total, s1), s2), _mm256_loadu_ps(same));
        _mm256_storeu_ps(dst, _mm256_mul_ps(fold_payv, fc));
    };
    const SdSweepOwn* own = plan.own.data();
    for (std::size_t i = 0, m = plan.own.size(); i < m; ++i) {
        const SdSweepOwn o = own[i];
        const SdEntry e = own_entries[i];
        const std::size_t c1 = (1 + std::size_t(sd_card1(e.cards))) * L8;
        const std::size_t c2 = (1 + std::size_t(sd_card2(e.cards))) * L8;
        const float* same = r.reach + std::min<std::size_t>(own_same[e.hand], opp_n) * L8;
        const __m512d sm = _mm512_cvtps_pd(_mm256_loadu_ps(same));
        const __m512d win = _mm512_sub_pd(
            _mm512_sub_pd(_mm512_loadu_pd(at_slot(total, o.lt)), _mm512_loadu_pd(at_slot(card, o.lt1))),
            _mm512_loadu_pd(at_slot(card, o.lt2)));
        __m512d wot = _mm512_add_pd(
            _mm512_sub_pd(_mm512_sub_pd(_mm512_loadu_pd(at_slot(total, o.le)), _mm512_loadu_pd(at_slot(card, o.le1))),
                          _mm512_loadu_pd(at_slot(card, o.le2))),
                                    sm);
        const __m512d a1 = _mm512_loadu_pd(r.all + c1), a2 = _mm512_loadu_pd(r.all + c2);
        __m512d compat = _mm512_add_pd(_mm512_sub_pd(_mm512_sub_pd(all, a1), a2), sm);
        __m512d u1 = _mm512_setzero_pd(), u2 = _mm512_setzero_pd();
        if constexpr (kUnlisted) {
            u1 = _mm512_loadu_pd(r.ux + c1), u2 = _mm512_loadu_pd(r.ux + c2);
            const __m512d tied = _mm512_sub_pd(_mm512_sub_pd(ux, u1), u2);
            wot = _mm512_add_pd(wot, tied);
            compat = _mm512_add_pd(compat, tied);
        }
        const __m512d v = _mm512_sub_pd(_mm512_mul_pd(hpv, _mm512_add_pd(win, wot)), _mm512_mul_pd(ccv, compat));
        _mm256_storeu_ps(out + std::size_t(e.hand) * L8, _mm512_maskz_cvtpd_ps(0xFF, v));
        if constexpr (kFolds) fold(a1, a2, u1, u2, same, fold_out + std::size_t(e.hand) * L8);
    }
    if constexpr (kFolds) {
        // The own hands without an entry are not in the list: only their folds are valued.
        for (const uint16_t h : plan.own_unlisted) {
            const std::size_t c1 = (1 + std::size_t(own_cards[h][0])) * L8;
            const std::size_t c2 = (1 + std::size_t(own_cards[h][1])) * L8;
            const float* same = r.reach + std::min<std::size_t>(own_same[h], opp_n) * L8;
            const __m512d u1 = kUnlisted ? _mm512_loadu_pd(r.ux + c1) : _mm512_setzero_pd();
            const __m512d u2 = kUnlisted ? _mm512_loadu_pd(r.ux + c2) : _mm512_setzero_pd();
            fold(_mm512_loadu_pd(r.all + c1), _mm512_loadu_pd(r.all + c2), u1, u2, same, fold_out + std::size_t(h) * L8);
        }
    }
}

}  // namespace

void showdown_lanes_planned(const SdSweepPlan& plan, std::span<const SdEntry> own_list,
                            std::span<const SdEntry> opp_list, std::span<const HandCards> opp_cards,
                            std::span<const uint16_t> own_same, std::span<const float* const> opp_reach,
                            std::span<const ShowdownCoefficients> k, std::span<float> out, ShowdownScratch& scratch,
                            std::span<CardSums> fold_sums, const CheckedHandRows* checked,
                            const LaneFoldRows* folds) {
    if (own_list.data() != plan.own_list || opp_list.data() != plan.opp_list ||
        own_list.size() != plan.own.size() + 2 || opp_list.size() != std::size_t(plan.opp_count) + 2) [[unlikely]]
        norvik::panic("terminal: the sweep plan was built from another showdown table");
    const std::size_t own_n = own_same.size(), opp_n = opp_cards.size(), lanes = opp_reach.size();
    if (lanes == 0 || lanes > L8 || k.size() != lanes)
        norvik::panic("terminal: {} showdown lanes with {} coefficients (1 to {} lanes)", lanes, k.size(), L8);
    check_len(out.size(), own_n * lanes, "lane values");
    if (!fold_sums.empty()) check_len(fold_sums.size(), lanes, "lane fold sums");
    if (folds) {
        check_len(folds->out.size(), own_n * lanes, "lane fold values");
        check_len(folds->own_cards.size(), own_n, "own cards");
        // The own pass reads the cards of the own hands without an entry.
        if (!(checked && checked->covers(folds->own_cards, own_same, opp_n)))
            for (const uint16_t h : plan.own_unlisted) check_card_pair(folds->own_cards[h]);
        lanes::prefetch_lines(plan.own_unlisted.data(), plan.own_unlisted.size() * sizeof(uint16_t));
    }
    if (plan.own_hand_bound > own_n || plan.opp_hand_bound > opp_n)
        norvik::panic("terminal: sweep plan indexes {} own and {} opponent hands, rows hold {} and {}",
                      plan.own_hand_bound, plan.opp_hand_bound, own_n, opp_n);
    // Checked once here, so the own pass can clamp a hand without a copy to the zero row.
    if (!(checked && checked->covers(own_same, opp_n)) && same_indexes_bad(own_same, opp_n)) [[unlikely]]
        for (uint16_t same : own_same) same_hand_reach(same, loadable(opp_reach[0], opp_n), opp_n);
    const std::size_t s = lanes <= L4 ? L4 : L8;
    const LaneRows r = lane_rows(scratch, plan.opp_count, opp_n, own_n, s);
    // The own hands without an entry keep zeros; the own pass writes every other row. One
    // fill of the whole block is cheaper than reading the plan's list of those hands, which
    // is cold at every runout.
    std::fill_n(r.values, own_n * s, 0.0f);
    // Without reach on the unlisted hands their terms add +0 (never −0), which changes no
    // bit, so the kernels leave them out.
    const bool unlisted = lane_inputs(plan, opp_cards, opp_reach, r, opp_n);
    double hp[L8] = {}, cc[L8] = {};
    for (std::size_t j = 0; j < lanes; ++j) hp[j] = k[j].half_payout, cc[j] = k[j].contribution;
    float fold_pay[L8] = {};
    if (folds)
        for (std::size_t j = 0; j < lanes; ++j) fold_pay[j] = folds->lanes >> j & 1 ? folds->payoff[j] : 0.0f;
    float* const fold_block = folds ? r.folds : nullptr;
    const HandCards* const own_cards = folds ? folds->own_cards.data() : nullptr;
    const SdEntry* const own_entries = own_list.data() + 1;
    const SdEntry* const opp_entries = opp_list.data() + 1;
    if (lanes::use_avx2()) {
        const auto run = [&](auto with_unlisted, auto with_folds) {
            constexpr bool U = decltype(with_unlisted)::value, F = decltype(with_folds)::value;
            if (s == L4)
                lanes_planned_avx2<U, 1, F>(plan, own_entries, opp_entries, own_same.data(), opp_n, hp, cc, r,
                                            r.values, fold_pay, fold_block, own_cards);
            else if (lanes::use_avx512())
                lanes_planned_avx512<U, F>(plan, own_entries, opp_entries, own_same.data(), opp_n, hp, cc, r,
                                           r.values, fold_pay, fold_block, own_cards);
            else
                lanes_planned_avx2<U, 2, F>(plan, own_entries, opp_entries, own_same.data(), opp_n, hp, cc, r,
                                            r.values, fold_pay, fold_block, own_cards);
        };
        using Yes = std::true_type;
        using No = std::false_type;
        if (unlisted)
            folds ? run(Yes{}, Yes{}) : run(Yes{}, No{});
        else
            folds ? run(No{}, Yes{}) : run(No{}, No{});
    } else
        lanes_planned_scalar(plan, own_entries, opp_entries, own_same.data(), opp_n, hp, cc, r, r.values, unlisted,
                             fold_pay, fold_block, own_cards);
    deinterleave(r.values, own_n, s, lanes, out.data());
    // A fold beside these showdowns meets the same reach: its sums are the ones just formed.
    if (!fold_sums.empty()) lane_fold_sums(r, unlisted, fold_sums);
    if (folds) deinterleave(fold_block, own_n, s, lanes, folds->out.data());
}

void showdown_fold_values(std::span<const SdEntry> opp, std::span<const HandCards> opp_cards,
                          std::span<const uint16_t> own_same, std::span<const float> opp_reach,
                          const ShowdownFold& fold) {
    check_len(opp_reach.size(), opp_cards.size(), "opponent reach");
    check_table_list(opp, "opponent");
    check_fold(fold, own_same.size(), opp_reach.size());
    const float* reach = opp_reach.data();
    CardReachSums all, ux;
    for (std::size_t j = 1; j + 1 < opp.size(); ++j) {
        const SdEntry& q = opp[j];
        if (q.hand >= opp_reach.size()) [[unlikely]]
            norvik::panic("terminal: showdown entry names opponent hand {} of {}", q.hand, opp_reach.size());
        const double r = reach[q.hand];
        all.total += r;
        all.card[sd_card1(q.cards)] += r;
        all.card[sd_card2(q.cards)] += r;
    }
    for (uint16_t u : unlisted_hands(opp, opp_reach.size())) ux.add(opp_cards[u], reach[u]);
    write_fold_values(all, ux, own_same, loadable(reach, opp_reach.size()), opp_reach.size(), fold);
}

void compute_showdown_values(const ShowdownTable& table, const ShowdownSweeps* sweeps, const TerminalHands& hands,
                             int32_t pot, std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                             std::span<const float> oop_reach, std::span<const float> ip_reach,
                             std::span<float> oop_values, std::span<float> ip_values, ShowdownScratch& scratch) {
    if (!sweeps)
        return compute_showdown_values(table, hands, pot, contributions, rake_rate, rake_cap, oop_reach, ip_reach,
                                       oop_values, ip_values, scratch);
    check_len(oop_reach.size(), hands.oop_cards.size(), "OOP reach");
    check_len(ip_reach.size(), hands.ip_cards.size(), "IP reach");
    check_table_list(table.oop, "own");
    check_table_list(table.ip, "opponent");
    // Each player's kernel checks that its plan was built from these lists.
    const float d = terminal_payout(pot, rake_rate, rake_cap);
    showdown_player_values(sweeps->oop, table.oop, table.ip, hands.oop_cards, hands.ip_cards, hands.oop_same, ip_reach,
                           showdown_coefficients(d, contributions[0]), oop_values, scratch);
    showdown_player_values(sweeps->ip, table.ip, table.oop, hands.ip_cards, hands.oop_cards, hands.ip_same, oop_reach,
                           showdown_coefficients(d, contributions[1]), ip_values, scratch);
}

void compute_fold_values(const TerminalHands& hands, uint8_t winner, int32_t pot,
                         std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                         std::span<const float> oop_reach, std::span<const float> ip_reach,
                         std::span<float> oop_values, std::span<float> ip_values) {
    if (winner > 1) norvik::panic("compute_fold_values: winner {} is not a player", winner);
    check_len(oop_reach.size(), hands.oop_cards.size(), "OOP reach");
    check_len(ip_reach.size(), hands.ip_cards.size(), "IP reach");
    const float d = terminal_payout(pot, rake_rate, rake_cap);
    const float oop_payoff = winner == 0 ? d - float(contributions[0]) : -float(contributions[0]);
    const float ip_payoff = winner == 1 ? d - float(contributions[1]) : -float(contributions[1]);
    fold_player_values(hands.oop_cards, hands.oop_same, hands.ip_cards, ip_reach, oop_payoff, oop_values,
                       hands.ip_sum_order);
    fold_player_values(hands.ip_cards, hands.ip_same, hands.oop_cards, oop_reach, ip_payoff, ip_values,
                       hands.oop_sum_order);
}

void compute_showdown_values(const ShowdownTable& table, const TerminalHands& hands, int32_t pot,
                             std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                             std::span<const float> oop_reach, std::span<const float> ip_reach,
                             std::span<float> oop_values, std::span<float> ip_values, ShowdownScratch& scratch) {
    check_len(oop_reach.size(), hands.oop_cards.size(), "OOP reach");
    check_len(ip_reach.size(), hands.ip_cards.size(), "IP reach");
    const float d = terminal_payout(pot, rake_rate, rake_cap);
    showdown_player_values(table.oop, table.ip, hands.ip_cards, hands.oop_same, ip_reach,
                           showdown_coefficients(d, contributions[0]), oop_values, scratch);
    showdown_player_values(table.ip, table.oop, hands.oop_cards, hands.ip_same, oop_reach,
                           showdown_coefficients(d, contributions[1]), ip_values, scratch);
}

void compute_showdown_values(const ShowdownTable& table, const TerminalHands& hands, int32_t pot,
                             std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                             std::span<const float> oop_reach, std::span<const float> ip_reach,
                             std::span<float> oop_values, std::span<float> ip_values) {
    ScratchBorrow borrow;
    compute_showdown_values(table, hands, pot, contributions, rake_rate, rake_cap, oop_reach, ip_reach, oop_values,
                            ip_values, borrow.get());
}


void batch_showdown_values(std::size_t lanes, std::span<const SdEntry> own, std::span<const SdEntry> opp,
                           std::span<const float> opp_reach, std::span<const HandCards> opp_cards,
                           std::span<const uint16_t> own_same, std::span<const ShowdownCoefficients> k,
                           std::span<float> values, std::span<double> card_sums_all, std::span<double> card_sums_lt,
                           std::span<double> card_sums_le) {
    const std::size_t own_n = own_same.size();
    check_batch(lanes, own_n, opp_cards.size(), opp_reach, opp_cards);
    check_table_list(own, "own");
    check_table_list(opp, "opponent");
    if (k.size() < lanes) norvik::panic("batch_showdown_values: fewer coefficients than {} lanes", lanes);
    if (values.size() < own_n * lanes)
        norvik::panic("batch_showdown_values: output row shorter than {} hands × {} lanes", own_n, lanes);
    if (card_sums_all.size() < 52 * lanes || card_sums_lt.size() < 52 * lanes || card_sums_le.size() < 52 * lanes)
        norvik::panic("batch_showdown_values: card-sum scratch shorter than 52 × {} lanes", lanes);
    for (std::size_t i = 1; i + 1 < own.size(); ++i)
        if (own[i].hand >= own_n) norvik::panic("batch_showdown_values: own entry names hand {} of {}", own[i].hand, own_n);
    for (std::size_t i = 1; i + 1 < opp.size(); ++i)
        if (opp[i].hand >= opp_cards.size())
            norvik::panic("batch_showdown_values: opponent entry names hand {} of {}", opp[i].hand, opp_cards.size());
    if (own.size() <= 2) return;  // only the sentinels: nothing to write

#define NORVIK_BATCH_SD(L)                                                                                      \
    case L:                                                                                                     \
        batch_showdown_lanes<L>(own, opp, opp_reach.data(), opp_cards, own_same, k.data(), values.data(),       \
                                card_sums_all.data(), card_sums_lt.data(), card_sums_le.data());                \
        break;
    switch (lanes) {
        NORVIK_BATCH_SD(1)
        NORVIK_BATCH_SD(2)
        NORVIK_BATCH_SD(3)
        NORVIK_BATCH_SD(4)
        NORVIK_BATCH_SD(5)
        NORVIK_BATCH_SD(6)
        NORVIK_BATCH_SD(7)
        NORVIK_BATCH_SD(8)
    }
#undef NORVIK_BATCH_SD
}

void batch_fold_values(std::size_t lanes, std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                       std::span<const HandCards> opp_cards, std::span<const float> opp_reach,
                       std::span<const float> payoff, std::span<float> out, std::span<double> card_sums) {
    check_batch(lanes, own_cards.size(), opp_cards.size(), opp_reach, opp_cards);
    check_len(own_same.size(), own_cards.size(), "same-hand index");
    if (payoff.size() < lanes) norvik::panic("batch_fold_values: fewer payoffs than {} lanes", lanes);
    if (out.size() < own_cards.size() * lanes)
        norvik::panic("batch_fold_values: output row shorter than {} hands × {} lanes", own_cards.size(), lanes);
    if (card_sums.size() < 52 * lanes) norvik::panic("batch_fold_values: card-sum scratch shorter than 52 × {} lanes", lanes);

#define NORVIK_BATCH_FOLD(L)                                                                                    \
    case L:                                                                                                     \
        batch_fold_lanes<L>(own_cards, own_same, opp_cards, opp_reach.data(), payoff.data(), out.data(),        \
                            card_sums.data());                                                                  \
        break;
    switch (lanes) {
        NORVIK_BATCH_FOLD(1)
        NORVIK_BATCH_FOLD(2)
        NORVIK_BATCH_FOLD(3)
        NORVIK_BATCH_FOLD(4)
        NORVIK_BATCH_FOLD(5)
        NORVIK_BATCH_FOLD(6)
        NORVIK_BATCH_FOLD(7)
        NORVIK_BATCH_FOLD(8)
    }
#undef NORVIK_BATCH_FOLD
}

}  // namespace gto
