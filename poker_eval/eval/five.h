// Hand ranks by table lookup. A hand's rank is its position among the 7,462 distinct
// five-card poker values (0 = seven-high, 7,461 = the royal flush). Each card carries
// small integer keys chosen so that the sum of the keys of a hand identifies its rank
// pattern (or, for flushes, its set of ranks); a rank is then one table read at that
// sum. This header holds the evaluator record and its five-card part; seven.h adds the
// seven-card tables that the solver actually reads.
#pragma once

#include "poker_eval/card.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace poker_eval {

using HandRank = uint32_t;

inline constexpr uint32_t kHandRankCount = 7462;

// Key constants, one per card rank from the deuce to the ace. Their sums are distinct
// over every multiset of ranks (no rank more than four times) of the hand size, and the
// flush keys' sums over every set of distinct ranks that can form a flush.
inline constexpr std::array<uint32_t, 13> kSevenRankKeys = {
    0, 1, 5, 22, 98, 453, 2031, 8698, 22854, 83661, 262349, 636345, 1479181};
inline constexpr std::array<uint32_t, 13> kSevenFlushKeys = {
    1, 2, 4, 8, 16, 32, 64, 128, 240, 464, 896, 1728, 3328};
inline constexpr std::array<uint32_t, 13> kFiveRankKeys = {
    0, 1, 5, 22, 94, 312, 992, 2422, 5624, 12522, 19998, 43258, 79415};
inline constexpr std::array<uint32_t, 13> kFiveFlushKeys = {
    0, 1, 2, 4, 8, 16, 32, 56, 104, 192, 352, 672, 1288};
// Clubs, diamonds, hearts, spades: a sum of seven of them tells which suit (if any)
// occurs five or more times.
inline constexpr std::array<uint32_t, 4> kSuitKeys = {0, 1, 29, 37};
inline constexpr uint32_t kSuitShift = 9;
inline constexpr uint32_t kFlushCheckMask = 511;

// Table sizes: one more than the largest key sum each table is indexed by.
inline constexpr size_t kFiveFlushTableSize = 2609;
inline constexpr size_t kFiveRankTableSize = 360919;
inline constexpr size_t kSevenRankTableSize = 7825760;
inline constexpr size_t kSevenFlushTableSize = 6849;
inline constexpr size_t kFlushCheckTableSize = 260;

// Categories in ascending order, with the first rank of each.
enum class HandCategory : uint8_t {
    HighCard, OnePair, TwoPairs, ThreeOfAKind, Straight, Flush, FullHouse, FourOfAKind, StraightFlush,
};
inline constexpr std::array<HandRank, 9> kCategoryFirstRank = {0,    1277, 4137, 4995, 5853,
                                                               5863, 7140, 7296, 7452};

// The category of a rank below kHandRankCount (larger ranks count as straight flush).
HandCategory hand_category(HandRank rank);
// "high-card", "one-pair", "two-pairs", "three-of-a-kind", "straight", "flush",
// "full-house", "four-of-a-kind", "straight-flush".
std::string_view category_name(HandCategory category);

// The evaluator's tables, read-only once built (see build_seven_eval_tables in seven.h).
// Entries that no hand reaches are 0. Not copyable: the tables are about 32 MB.
struct HandEvaluator {
    // Per card (indexed by Card).
    std::array<uint8_t, 52> card_rank{};
    std::array<uint8_t, 52> card_suit{};
    std::array<uint32_t, 52> seven_key{};        // (seven-card rank key << 9) + suit key
    std::array<uint32_t, 52> seven_flush_key{};  // seven-card flush key of the card's rank

    std::array<uint32_t, 13> five_rank_key{};
    std::array<uint32_t, 13> five_flush_key{};
    uint32_t suit_shift = kSuitShift;
    uint32_t flush_check_mask = kFlushCheckMask;

    std::array<HandRank, kFiveFlushTableSize> five_flush_table{};
    std::array<HandRank, kFiveRankTableSize> five_rank_table{};
    std::array<HandRank, kSevenFlushTableSize> seven_flush_table{};
    std::array<int32_t, kFlushCheckTableSize> flush_check{};  // the suit seen ≥ 5 times, or −1

    // kSevenRankTableSize entries, mapped zero-filled straight from the OS (only 49,205 of
    // the 7.8 million entries are ever written) on transparent huge pages where the system
    // offers them: random lookups over 30 MB otherwise miss the TLB on most reads. Zero
    // entries continue up to index 2^23 - 1, the largest any 32-bit key can give.
    struct RankTableDeleter {
        void operator()(HandRank* p) const;  // defined with the allocation in seven.cpp
    };
    std::unique_ptr<HandRank[], RankTableDeleter> seven_rank_table;

    HandEvaluator() = default;
    HandEvaluator(const HandEvaluator&) = delete;
    HandEvaluator& operator=(const HandEvaluator&) = delete;
};

// Fills the per-card arrays, the key constants and the two five-card tables of `ev`
// (which must be freshly constructed). Leaves the seven-card tables alone.
void build_five_eval_tables(HandEvaluator& ev);

// Rank of five distinct cards (each below 52) from the five-card tables.
inline HandRank eval_five(const HandEvaluator& ev, const std::array<size_t, 5>& c) {
    const auto& s = ev.card_suit;
    const auto& r = ev.card_rank;
    if (s[c[0]] == s[c[1]] && s[c[0]] == s[c[2]] && s[c[0]] == s[c[3]] && s[c[0]] == s[c[4]]) {
        const auto& k = ev.five_flush_key;
        return ev.five_flush_table[k[r[c[0]]] + k[r[c[1]]] + k[r[c[2]]] + k[r[c[3]]] + k[r[c[4]]]];
    }
    const auto& k = ev.five_rank_key;
    return ev.five_rank_table[k[r[c[0]]] + k[r[c[1]]] + k[r[c[2]]] + k[r[c[3]]] + k[r[c[4]]]];
}

}  // namespace poker_eval
