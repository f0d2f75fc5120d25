#include "poker_eval/eval/five.h"

#include "common/result.h"

namespace poker_eval {

namespace {

// Five distinct ranks that form a straight (the wheel included), given highest first.
bool is_straight(const int (&r)[5]) {
    if (r[0] - r[4] == 4) return true;
    return r[0] == 12 && r[1] == 3 && r[2] == 2 && r[3] == 1 && r[4] == 0;
}

// Calls fn(ranks) for every set of five distinct ranks that is not a straight, highest
// rank first, in ascending poker order (lexicographic from the highest card down).
template <typename Fn>
void for_each_non_straight(Fn&& fn) {
    for (int a = 4; a < 13; ++a)
        for (int b = 3; b < a; ++b)
            for (int c = 2; c < b; ++c)
                for (int d = 1; d < c; ++d)
                    for (int e = 0; e < d; ++e) {
                        const int r[5] = {a, b, c, d, e};
                        if (!is_straight(r)) fn(r);
                    }
}

// Calls fn(top) for each straight from the five-high (top rank 3) to the ace-high.
template <typename Fn>
void for_each_straight(Fn&& fn) {
    for (int top = 3; top < 13; ++top) fn(top);
}

}  // namespace

HandCategory hand_category(HandRank rank) {
    int c = 0;
    while (c + 1 < int(kCategoryFirstRank.size()) && rank >= kCategoryFirstRank[c + 1]) ++c;
    return HandCategory(c);
}

std::string_view category_name(HandCategory category) {
    static constexpr std::string_view names[] = {
        "high-card", "one-pair",  "two-pairs",      "three-of-a-kind", "straight",
        "flush",     "full-house", "four-of-a-kind", "straight-flush",
    };
    return names[size_t(category)];
}

void build_five_eval_tables(HandEvaluator& ev) {
    for (int card = 0; card < 52; ++card) {
        const int rank = card >> 2, suit = card & 3;
        ev.card_rank[card] = uint8_t(rank);
        ev.card_suit[card] = uint8_t(suit);
        ev.seven_key[card] = (kSevenRankKeys[rank] << kSuitShift) + kSuitKeys[suit];
        ev.seven_flush_key[card] = kSevenFlushKeys[rank];
    }
    ev.five_rank_key = kFiveRankKeys;
    ev.five_flush_key = kFiveFlushKeys;
    ev.suit_shift = kSuitShift;
    ev.flush_check_mask = kFlushCheckMask;

    // Counting up through the patterns in ascending order numbers the 7,462 values.
    HandRank next = 0;
    const auto& rk = kFiveRankKeys;
    const auto& fk = kFiveFlushKeys;
    auto put_rank = [&](uint32_t key) { ev.five_rank_table[key] = next++; };
    auto put_flush = [&](uint32_t key) { ev.five_flush_table[key] = next++; };
    auto straight_key = [](const auto& keys, int top) {
        if (top == 3) return keys[12] + keys[3] + keys[2] + keys[1] + keys[0];
        return keys[top] + keys[top - 1] + keys[top - 2] + keys[top - 3] + keys[top - 4];
    };

    for_each_non_straight([&](const int (&r)[5]) { put_rank(rk[r[0]] + rk[r[1]] + rk[r[2]] + rk[r[3]] + rk[r[4]]); });
    for (int p = 0; p < 13; ++p)  // one pair: pair rank, then three kickers from the top
        for (int a = 2; a < 13; ++a)
            for (int b = 1; b < a; ++b)
                for (int c = 0; c < b; ++c)
                    if (a != p && b != p && c != p) put_rank(2 * rk[p] + rk[a] + rk[b] + rk[c]);
    for (int h = 1; h < 13; ++h)  // two pairs: higher pair, lower pair, kicker
        for (int l = 0; l < h; ++l)
            for (int k = 0; k < 13; ++k)
                if (k != h && k != l) put_rank(2 * rk[h] + 2 * rk[l] + rk[k]);
    for (int t = 0; t < 13; ++t)  // three of a kind: trips rank, two kickers from the top
        for (int a = 1; a < 13; ++a)
            for (int b = 0; b < a; ++b)
                if (a != t && b != t) put_rank(3 * rk[t] + rk[a] + rk[b]);
    for_each_straight([&](int top) { put_rank(straight_key(rk, top)); });
    for_each_non_straight([&](const int (&r)[5]) { put_flush(fk[r[0]] + fk[r[1]] + fk[r[2]] + fk[r[3]] + fk[r[4]]); });
    for (int t = 0; t < 13; ++t)  // full house: trips rank, then pair rank
        for (int p = 0; p < 13; ++p)
            if (p != t) put_rank(3 * rk[t] + 2 * rk[p]);
    for (int q = 0; q < 13; ++q)  // four of a kind: quads rank, then kicker
        for (int k = 0; k < 13; ++k)
            if (k != q) put_rank(4 * rk[q] + rk[k]);
    for_each_straight([&](int top) { put_flush(straight_key(fk, top)); });

    if (next != kHandRankCount) norvik::panic("five-card tables numbered {} hand values, expected {}", next, kHandRankCount);
}

}  // namespace poker_eval
