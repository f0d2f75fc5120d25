#include "poker_eval/eval/seven.h"

#include "common/result.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace poker_eval {

namespace {

// The 21 ways to leave out two of seven cards.
constexpr auto kFiveOfSeven = [] {
    std::array<std::array<uint8_t, 5>, 21> subsets{};
    int n = 0;
    for (int skip1 = 0; skip1 < 7; ++skip1)
        for (int skip2 = skip1 + 1; skip2 < 7; ++skip2) {
            int k = 0;
            for (int i = 0; i < 7; ++i)
                if (i != skip1 && i != skip2) subsets[n][k++] = uint8_t(i);
            ++n;
        }
    return subsets;
}();

// The same 21 subsets named by the two cards they leave out.
constexpr auto kTwoOfSeven = [] {
    std::array<std::pair<uint8_t, uint8_t>, 21> pairs{};
    int n = 0;
    for (int skip1 = 0; skip1 < 7; ++skip1)
        for (int skip2 = skip1 + 1; skip2 < 7; ++skip2) pairs[n++] = {uint8_t(skip1), uint8_t(skip2)};
    return pairs;
}();

// Seven-card rank table: every multiset of seven ranks with no rank more than four times,
// ranked as a hand without a flush (four highest ranks in clubs, the rest in diamonds).
void fill_seven_rank_table(HandEvaluator& ev) {
    std::array<int, 13> count{};
    auto visit = [&](auto&& self, int rank, int left) -> void {
        if (rank < 0) {
            if (left != 0) return;
            // eval_seven_direct of such a hand, with the five-card key sums formed by
            // subtracting the two left-out cards from the total: no flush is possible.
            std::array<uint32_t, 7> five_key{};
            uint32_t key = 0, total = 0;
            int n = 0;
            for (int r = 12; r >= 0; --r)
                for (int i = 0; i < count[r]; ++i, ++n) {
                    five_key[n] = ev.five_rank_key[r];
                    total += five_key[n];
                    key += kSevenRankKeys[r];
                }
            HandRank best = 0;
            for (const auto& [skip1, skip2] : kTwoOfSeven)
                best = std::max(best, ev.five_rank_table[total - five_key[skip1] - five_key[skip2]]);
            ev.seven_rank_table[key] = best;
            return;
        }
        for (int c = 0; c <= 4 && c <= left; ++c) {
            count[rank] = c;
            self(self, rank - 1, left - c);
        }
        count[rank] = 0;
    };
    visit(visit, 12, 7);
}

// Seven-card flush table: every set of five, six or seven distinct ranks in clubs; the
// rest of the seven cards are diamonds and hearts, which cannot beat the flush.
void fill_seven_flush_table(HandEvaluator& ev) {
    for (uint32_t mask = 0; mask < (1u << 13); ++mask) {
        const int bits = __builtin_popcount(mask);
        if (bits < 5 || bits > 7) continue;
        std::array<size_t, 7> cards{};
        uint32_t key = 0;
        int n = 0;
        for (int r = 0; r < 13; ++r)
            if (mask >> r & 1) {
                cards[n++] = size_t(4 * r);
                key += kSevenFlushKeys[r];
            }
        constexpr size_t kFiller[2] = {1, 6};  // 2d, 3h
        for (int i = 0; n < 7; ++i) cards[n++] = kFiller[i];
        ev.seven_flush_table[key] = eval_seven_direct(ev, cards);
    }
}

// Flush-check table: for every multiset of seven suits, the suit seen five or more times,
// else −1. All reachable entries are cleared first so a flush verdict is never overwritten.
void fill_flush_check(HandEvaluator& ev) {
    for (int pass = 0; pass < 2; ++pass)
        for (int c = 0; c <= 7; ++c)
            for (int d = 0; c + d <= 7; ++d)
                for (int h = 0; c + d + h <= 7; ++h) {
                    const int s = 7 - c - d - h;
                    const int counts[4] = {c, d, h, s};
                    const uint32_t key = c * kSuitKeys[0] + d * kSuitKeys[1] + h * kSuitKeys[2] + s * kSuitKeys[3];
                    if (pass == 0) {
                        ev.flush_check[key] = -1;
                        continue;
                    }
                    for (int suit = 0; suit < 4; ++suit)
                        if (counts[suit] >= 5) ev.flush_check[key] = suit;
                }
}

constexpr size_t kHugePage = size_t(2) << 20;
// The mapping covers every index a 32-bit key shifted right by 9 can give (2^23 entries),
// not only the 7,825,760 that distinct cards reach: a hand with repeated cards then reads
// a zero entry instead of memory past the table.
constexpr size_t kRankTableEntriesMapped = size_t(1) << (32 - kSuitShift);
constexpr size_t kRankTableBytes = kRankTableEntriesMapped * sizeof(HandRank);
static_assert(kRankTableEntriesMapped >= kSevenRankTableSize && kRankTableBytes % kHugePage == 0);

// Anonymous memory is zero until written, so untouched entries cost nothing. The mapping
// is aligned to 2 MiB so that every part of it can be backed by a huge page.
HandRank* map_rank_table() {
    const size_t span = kRankTableBytes + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t tail = aligned + kRankTableBytes, end = start + span;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    (void)madvise(reinterpret_cast<void*>(aligned), kRankTableBytes, MADV_HUGEPAGE);  // a hint only
    return reinterpret_cast<HandRank*>(aligned);
}

}  // namespace

void HandEvaluator::RankTableDeleter::operator()(HandRank* p) const {
    if (p != nullptr) munmap(p, kRankTableBytes);
}

namespace detail {
void card_index_out_of_range(size_t index) {
    norvik::panic("eval_seven: card index {} out of range (must be below 52)", index);
}
}  // namespace detail

HandRank eval_seven_direct(const HandEvaluator& ev, const std::array<size_t, 7>& c) {
    HandRank best = 0;
    for (const auto& s : kFiveOfSeven) {
        const HandRank r = eval_five(ev, {c[s[0]], c[s[1]], c[s[2]], c[s[3]], c[s[4]]});
        if (r > best) best = r;
    }
    return best;
}

HandEvaluatorHandle build_seven_eval_tables() {
    auto ev = std::make_shared<HandEvaluator>();
    build_five_eval_tables(*ev);
    ev->seven_rank_table.reset(map_rank_table());
    fill_seven_rank_table(*ev);
    fill_seven_flush_table(*ev);
    fill_flush_check(*ev);
    return ev;
}

}  // namespace poker_eval
