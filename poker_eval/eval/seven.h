// Seven-card hand ranks: two hole cards plus five board cards in one table read.
// A card's seven-card key packs its rank key above bit 9 and its suit key below, so the
// sum of seven keys gives both the rank multiset (high part) and the suit counts (low
// part). The low part picks the flush suit, if any, from a 260-entry table; without a
// flush the high part indexes the 7.8-million-entry rank table, with one the flush keys
// of the flush suit's cards index a 6,849-entry table. Every entry is precomputed as the
// best of the 21 five-card subsets, so the lookup has no branching over hand patterns.
//
// The evaluator is built once per solve or load, shared by reference count
// (std::shared_ptr, whose count is atomic) and never written after construction, so any
// number of threads may call eval_seven on it at once.
#pragma once

#include "poker_eval/eval/five.h"

#include <memory>

namespace poker_eval {

using HandEvaluatorHandle = std::shared_ptr<const HandEvaluator>;

// Builds all tables (five- and seven-card). Takes about 20 ms and 32 MB of address space;
// cannot fail except by running out of memory (std::bad_alloc).
HandEvaluatorHandle build_seven_eval_tables();

// Releases this holder's handle; the tables are freed with the last one.
inline void drop_hand_evaluator(HandEvaluatorHandle& handle) { handle.reset(); }

namespace detail {
// Throws norvik::Panic naming the bad index (kept out of line: the lookup stays small).
[[noreturn]] void card_index_out_of_range(size_t index);
}  // namespace detail

// Rank (0..7,461, higher is stronger) of seven distinct cards given in any order. Each
// index must be below 52 (a larger one panics). Repeated cards are not detected: they give
// an unspecified rank (often 0) but never read outside the tables; callers that can meet
// them check first.
inline HandRank eval_seven(const HandEvaluator& ev, const std::array<size_t, 7>& c) {
    if ((c[0] >= 52) | (c[1] >= 52) | (c[2] >= 52) | (c[3] >= 52) | (c[4] >= 52) | (c[5] >= 52) |
        (c[6] >= 52)) [[unlikely]] {
        for (size_t x : c)
            if (x >= 52) detail::card_index_out_of_range(x);
    }
    const auto& k = ev.seven_key;
    const uint32_t key = k[c[0]] + k[c[1]] + k[c[2]] + k[c[3]] + k[c[4]] + k[c[5]] + k[c[6]];
    // The shift and mask are the compile-time constants the tables were built with.
    const int32_t flush_suit = ev.flush_check[key & kFlushCheckMask];
    if (flush_suit < 0) [[likely]]
        return ev.seven_rank_table[key >> kSuitShift];
    uint32_t flush_key = 0;  // masked, not branched: which cards are suited is unpredictable
    for (size_t x : c)
        flush_key += ev.seven_flush_key[x] & (0u - uint32_t(int32_t(ev.card_suit[x]) == flush_suit));
    // Only repeated cards push the sum past the table (seven aces of one suit: 23,296).
    return flush_key < kSevenFlushTableSize ? ev.seven_flush_table[flush_key] : 0;
}

// The highest eval_five over the 21 five-card subsets of seven cards: the definition the
// seven-card tables are filled from. Same preconditions as eval_seven (unchecked here).
HandRank eval_seven_direct(const HandEvaluator& ev, const std::array<size_t, 7>& c);

}  // namespace poker_eval
