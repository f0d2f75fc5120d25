/*
 * Counts, once per board, how many final boards each pair of hands wins or ties, so that an all-in
 * subtree can be valued from the two reach rows without walking it. `build_runouts` labels tree
 * nodes from the leaves up, picks the topmost chance nodes that qualify as roots, drops the boards
 * that do not fit the memory budget, and has `build_table` fill the remaining ones in parallel.
 * Later `runout_values` looks up a root's table and `values_of` folds reach with the counts, in
 * AVX2 or scalar form. The tables are written during the build only; valuing a root just reads
 * them.
 */
#include "gto-engine/src/cfr/runout.h"

#include "common/result.h"
#include "gto-engine/src/cfr/showdown.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/cfr/lanes.h"
#include "gto-engine/src/cfr/terminal.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace gto {

using namespace tree_view;

namespace {

// Marks a hand that shares a card with the final board. It must stay outside the evaluator's rank
// range, because `add_rows` tests for it before comparing strengths.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

std::uint64_t bit(Card c) { return std::uint64_t(1) << c; }

// Strength of every hand on a five-card board, kAbsent for a hand that meets it.
void rank_hands(std::span<const WeightedCombo> hands, std::uint64_t board_mask, std::span<const Card, 5> board,
                const poker_eval::HandEvaluator& evaluator, std::uint32_t* out) {
    // `board_mask` has to be the mask of `board`: the test keeps colliding hands away from
    // `guarded_seven_rank`, which would count them as duplicate cards and print warnings.
    for (std::size_t h = 0; h < hands.size(); ++h) {
        const WeightedCombo& w = hands[h];
        out[h] = (board_mask & (bit(w.c1) | bit(w.c2))) ? kAbsent : guarded_seven_rank(evaluator, w.c1, w.c2, board);
    }
}

// Adds weight × (2 × won + tied) of one final board to every disjoint pair present on it,
// for OOP hands [lo, hi).
template <typename Q>
void add_rows(std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip, const std::uint32_t* so,
              const std::uint32_t* si, std::uint32_t weight, std::size_t lo, std::size_t hi, Q* acc) {
    // Rows are addressed by the absolute hand index, so callers with disjoint [lo, hi) ranges can
    // share one `acc` without locking.
    const std::size_t ni = ip.size();
    for (std::size_t h = lo; h < hi; ++h) {
        if (so[h] == kAbsent) continue;
        const std::uint64_t hm = bit(oop[h].c1) | bit(oop[h].c2);
        Q* row = acc + h * ni;
        for (std::size_t o = 0; o < ni; ++o) {
            // Two hands sharing a hole card can never be dealt together, so their count stays 0.
            if (si[o] == kAbsent || (hm & (bit(ip[o].c1) | bit(ip[o].c2)))) continue;
            // With weight 2 a win adds 4, a tie 2 and a loss 0; with weight 1 the steps are 2, 1
            // and 0. Only OOP's result is kept, since IP's follows from it.
            row[o] = Q(row[o] + weight * (2u * (so[h] > si[o]) + (so[h] == si[o])));
        }
    }
}

// Builds the counts for one board: `turn` is the turn card, or negative when the all-in came on
// the flop. It ranks every hand on every final board first, then accumulates the comparisons per
// hand pair.
RunoutTable build_table(std::span<const Card> flop, int turn, std::span<const WeightedCombo> oop,
                        std::span<const WeightedCombo> ip, const poker_eval::HandEvaluator& evaluator) {
    RunoutTable t;
    std::vector<Card> board(flop.begin(), flop.end());
    if (turn >= 0) board.push_back(Card(turn));
    for (Card c : board) t.board_mask |= bit(c);
    std::vector<Card> rest;
    for (int c = 0; c < 52; ++c)
        if (!(t.board_mask & bit(Card(c)))) rest.push_back(Card(c));
    // The final boards; after a flop all-in both orders of a turn and river reach the same
    // board, so each unordered pair counts twice.
    std::vector<std::array<Card, 5>> finals;
    // After a turn this gives 48 boards, after a flop 49 × 48 / 2 = 1176. A particular disjoint
    // pair meets fewer, 44 or 990, because its own four cards are also gone.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (turn >= 0) {
            finals.push_back({board[0], board[1], board[2], board[3], rest[i]});
            continue;
        }
        for (std::size_t j = i + 1; j < rest.size(); ++j) finals.push_back({board[0], board[1], board[2], rest[i], rest[j]});
    }
    const std::uint32_t weight = turn >= 0 ? 1 : 2;
    // The divisor must match the weight: a disjoint pair meets 990 unordered boards after a flop,
    // each weighted 2, which makes 1980 = 45 × 44.
    t.runouts = turn >= 0 ? 44 : 45 * 44;
    const std::size_t no = oop.size(), ni = ip.size();
    // Strengths are stored board by board: hand h on final board f sits at f × hands + h. Each
    // ranking task therefore writes its own slice.
    std::vector<std::uint32_t> so(finals.size() * no), si(finals.size() * ni);
    tbb::parallel_for(std::size_t(0), finals.size(), [&](std::size_t f) {
        std::uint64_t mask = 0;
        for (Card c : finals[f]) mask |= bit(c);
        rank_hands(oop, mask, finals[f], evaluator, so.data() + f * no);
        rank_hands(ip, mask, finals[f], evaluator, si.data() + f * ni);
    });
    // One task per block of OOP hands, each writing its own rows of the table itself (the
    // counts fit: at most 2 × 44 after a turn all-in, 2 × 2 × 990 after a flop all-in).
    const auto fill = [&](auto* q) {
        // The ranks are only read here, and integer additions do not depend on how the hands are
        // split, so the table is the same for any number of threads.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, no, 8), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t f = 0; f < finals.size(); ++f)
                add_rows(oop, ip, so.data() + f * no, si.data() + f * ni, weight, r.begin(), r.end(), q);
        });
    };
    // Just one of the two vectors gets filled; `runout_values` tells the width by which one is not
    // empty.
    if (turn >= 0) {
        t.q8.assign(no * ni, 0);
        fill(t.q8.data());
    } else {
        t.q16.assign(no * ni, 0);
        fill(t.q16.data());
    }
    return t;
}

// Reach is indexed in step with `cards`, so both must list the same hands in the same order.
CardReachSums reach_sums(std::span<const HandCards> cards, std::span<const float> reach) {
    CardReachSums s;
    for (std::size_t o = 0; o < cards.size(); ++o) s.add(cards[o], reach[o]);
    return s;
}
// The reach of the opponent's hands that share no card with `c`, its copy of `c` added back.
double compatible(const CardReachSums& s, const HandCards& c, std::uint16_t same, std::span<const float> reach) {
    // `same` is the index of the identical hand in the opponent's list. An index past the end
    // means that list has no such hand, and nothing is added back.
    const double copy = same < reach.size() ? double(reach[same]) : 0.0;
    return s.disjoint_from(c[0], c[1]) + copy;
}

// Four doubles from four counts.
template <typename Q>
NORVIK_AVX2 inline __m256d counts4(const Q* q) {
    // Reads exactly four entries, so callers must have four left in the row. Both branches widen
    // without sign, and integers of this size convert to double exactly.
    if constexpr (sizeof(Q) == 1) {
        std::int32_t packed;
        std::memcpy(&packed, q, 4);
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(packed)));
    } else {
        return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
    }
}

// Σ_o reach[o] × row[o] in four f64 chains (o mod 4), tail included, joined as
// (c0 + c1) + (c2 + c3): the scalar loop's additions, four at a time.
template <typename Q>
double dot_scalar(const float* reach, const Q* row, std::size_t n) {
    double a[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t o = 0;
    for (; o + 4 <= n; o += 4)
        for (std::size_t l = 0; l < 4; ++l) a[l] += double(reach[o + l]) * double(row[o + l]);
    // The main loop stops at a multiple of 4, so the tail restarts at chain 0 and keeps o mod 4.
    // For n = 6, chains 0 and 1 take two terms and chains 2 and 3 one.
    for (std::size_t l = 0; o < n; ++o, ++l) a[l] += double(reach[o]) * double(row[o]);
    return (a[0] + a[1]) + (a[2] + a[3]);
}
template <typename Q>
NORVIK_AVX2 double dot_avx2(const float* reach, const Q* row, std::size_t n) {
    // A float times one of these small counts is exact in a double, so only the additions round.
    // They run in the same order as in `dot_scalar`, which keeps the two results equal.
    __m256d acc = _mm256_setzero_pd();
    std::size_t o = 0;
    for (; o + 4 <= n; o += 4)
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(reach + o)), counts4(row + o)));
    // `_mm256_store_pd` requires 32-byte alignment.
    alignas(32) double a[4];
    _mm256_store_pd(a, acc);
    for (std::size_t l = 0; o < n; ++o, ++l) a[l] += double(reach[o]) * double(row[o]);
    return (a[0] + a[1]) + (a[2] + a[3]);
}
// dot_avx2 of four rows at once: the same additions per row, in four independent chains
// of the reach loads they share (one row's chain was the loop's latency).
template <typename Q>
NORVIK_AVX2 void dot4_avx2(const float* reach, const Q* const* rows, std::size_t n, double* out) {
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    std::size_t o = 0;
    for (; o + 4 <= n; o += 4) {
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(reach + o));
        for (std::size_t k = 0; k < 4; ++k) acc[k] = _mm256_add_pd(acc[k], _mm256_mul_pd(r, counts4(rows[k] + o)));
    }
    for (std::size_t k = 0; k < 4; ++k) {
        alignas(32) double a[4];
        _mm256_store_pd(a, acc[k]);
        // The tail starts from a copy of `o`, because each of the four rows has to begin at the
        // same first unhandled entry.
        for (std::size_t p = o, l = 0; p < n; ++p, ++l) a[l] += double(reach[p]) * double(rows[k][p]);
        out[k] = (a[0] + a[1]) + (a[2] + a[3]);
    }
}
// acc[o] += r × row[o].
template <typename Q>
void add_row_scalar(double* acc, double r, const Q* row, std::size_t n) {
    for (std::size_t o = 0; o < n; ++o) acc[o] += r * double(row[o]);
}
template <typename Q>
NORVIK_AVX2 void add_row_avx2(double* acc, double r, const Q* row, std::size_t n) {
    // Each entry has its own sum, so the vector width does not change the order of additions, and
    // the tail can simply go on one by one.
    const __m256d vr = _mm256_set1_pd(r);
    std::size_t o = 0;
    for (; o + 4 <= n; o += 4)
        _mm256_storeu_pd(acc + o, _mm256_add_pd(_mm256_loadu_pd(acc + o), _mm256_mul_pd(vr, counts4(row + o))));
    for (; o < n; ++o) acc[o] += r * double(row[o]);
}

// Turns the counts `q` into values for the requested players. OOP needs one dot product per table
// row; IP needs column sums, gathered by adding whole rows. The reach rows must already hold 0 for
// hands that meet the board, since the compatible reach sums do not mask them.
template <typename Q>
void values_of(const Solver& s, const RunoutTable& t, const Q* q, const RunoutRoot& root,
               std::span<const float> oop_reach, std::span<const float> ip_reach, std::span<float> oop_out,
               std::span<float> ip_out, bool need_oop, bool need_ip) {
    const std::size_t no = s.oop_cards.size(), ni = s.ip_cards.size();
    const bool avx2 = lanes::use_avx2();
    const double d = terminal_payout(root.pot, s.tree.rake_rate, s.tree.rake_cap);
    // Half the payout per count unit: q is twice the wins plus the ties. With d = 100, R = 44, 20
    // wins and 10 ties, q = 50 and OOP's share is 100 / 88 × 50 ≈ 56.8.
    const double k = 0.5 * d / double(t.runouts);
    const auto meets = [&](const HandCards& c) { return (t.board_mask & (bit(c[0]) | bit(c[1]))) != 0; };
    if (need_oop) {
        const CardReachSums sums = reach_sums(s.ip_cards, ip_reach);
        const double c0 = root.contributions[0];
        const auto value = [&](std::size_t h, double acc) {
            oop_out[h] = float(k * acc - c0 * compatible(sums, s.oop_cards[h], s.oop_same[h], ip_reach));
        };
        // Hands waiting for `dot4_avx2`. They need not be neighbours: if hand 2 meets the board,
        // the first group is 0, 1, 3, 4.
        std::size_t group[4];
        std::size_t g = 0;
        for (std::size_t h = 0; h < no; ++h) {
            // Such a hand's row holds only zeros, but the contribution term would still give it a
            // negative value, so it is set to 0 outright.
            if (meets(s.oop_cards[h])) {
                oop_out[h] = 0.0f;
                continue;
            }
            if (!avx2) {
                value(h, dot_scalar(ip_reach.data(), q + h * ni, ni));
                continue;
            }
            group[g++] = h;
            if (g < 4) continue;
            const Q* rows[4] = {q + group[0] * ni, q + group[1] * ni, q + group[2] * ni, q + group[3] * ni};
            double acc[4];
            dot4_avx2(ip_reach.data(), rows, ni, acc);
            for (std::size_t j = 0; j < 4; ++j) value(group[j], acc[j]);
            g = 0;
        }
        // Up to three hands are left over. `dot_avx2` makes the same additions per row as the
        // grouped version, so a value does not depend on which path its hand took.
        for (std::size_t j = 0; j < g; ++j) value(group[j], dot_avx2(ip_reach.data(), q + group[j] * ni, ni));
    } else {
        std::fill(oop_out.begin(), oop_out.end(), 0.0f);
    }
    if (need_ip) {
        const CardReachSums sums = reach_sums(s.oop_cards, oop_reach);
        // Keeps its memory between calls on the same thread; `assign` clears the previous call's
        // sums and adapts the size to this hand list.
        thread_local std::vector<double> acc;
        acc.assign(ni, 0.0);
        // The table is OOP-major, so adding row after row reads memory in order, where one sum per
        // IP hand would stride through it.
        for (std::size_t h = 0; h < no; ++h) {
            const double r = oop_reach[h];
            if (r == 0.0) continue;  // adds +0 × q everywhere
            const Q* row = q + h * ni;
            if (avx2)
                add_row_avx2(acc.data(), r, row, ni);
            else
                add_row_scalar(acc.data(), r, row, ni);
        }
        const double c1 = root.contributions[1];
        for (std::size_t o = 0; o < ni; ++o) {
            if (meets(s.ip_cards[o])) {
                ip_out[o] = 0.0f;
                continue;
            }
            // IP's count is 2R − q, so its share of the payout is d − k × q per unit of reach;
            // subtracting `c1` gives (d − c1) × reach − k × acc. In the example of q = 50 above,
            // IP gets about 43.2 of 100.
            ip_out[o] = float((d - c1) * compatible(sums, s.ip_cards[o], s.ip_same[o], oop_reach) - k * acc[o]);
        }
    } else {
        std::fill(ip_out.begin(), ip_out.end(), 0.0f);
    }
}

}  // namespace

// A binary search, so `roots` must stay sorted by node. Returns null for a node that is no root;
// the pointer is good only as long as the vector is not changed.
const RunoutRoot* Runouts::find(std::size_t node) const {
    const auto it = std::lower_bound(roots.begin(), roots.end(), node,
                                     [](const RunoutRoot& r, std::size_t n) { return r.node < n; });
    return it != roots.end() && it->node == node ? &*it : nullptr;
}

// Finds the roots and builds their tables. Empty hand lists, an empty tree or a flop of other than
// three cards give an empty result, so `find` returns null for every node.
Runouts build_runouts(const Tree& tree, std::span<const Card> flop, std::span<const WeightedCombo> oop,
                      std::span<const WeightedCombo> ip, const poker_eval::HandEvaluator& evaluator,
                      std::size_t budget_bytes) {
    Runouts out;
    const std::size_t n = tree.nodes.size();
    if (n == 0 || flop.size() != 3 || oop.empty() || ip.empty()) return out;
    // Per node, the pot and contributions every showdown below shares (−1: not a runout).
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::int32_t> ids;
    std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>> sigs;
    std::vector<std::int32_t> sig(n, -1);
    // Children have higher indexes than their parent, so going backwards means every child's id is
    // settled before its parent reads it. Nodes that match neither branch keep −1, which then
    // spreads upwards.
    for (std::size_t i = n; i-- > 0;) {
        const Node& nd = tree.nodes[i];
        if (is_showdown(nd)) {
            const auto key = std::make_tuple(tree.pot_of(nd), nd.contributions[0], nd.contributions[1]);
            auto [it, fresh] = ids.try_emplace(key, std::int32_t(sigs.size()));
            if (fresh) sigs.push_back(key);
            sig[i] = it->second;
        } else if ((is_decision(nd) && nd.child_count == 1) || is_chance(nd)) {
            // −2 means no child seen yet. Child ids 3, 3 give 3; ids 3, 5 give −1; one child at −1
            // gives −1; and a node without children ends at −1 too.
            std::int32_t v = -2;
            for (std::uint64_t c : tree.children(i)) {
                const std::int32_t cv = sig[std::size_t(c)];
                v = v == -2 || v == cv ? cv : -1;
                if (v < 0) break;
            }
            sig[i] = v < 0 ? -1 : v;
        }
    }
    // The cards dealt above every node (class representatives are physical cards).
    std::vector<std::array<std::int16_t, 2>> dealt(n, {-1, -1});
    std::map<int, std::uint32_t> table_of;  // turn card (−1: none) → table
    for (std::size_t i = 0; i < n; ++i) {
        const Node& nd = tree.nodes[i];
        const auto kids = tree.children(i);
        const bool chance = is_chance(nd);
        const ChanceClasses* ch = chance ? &chance_view(tree, nd) : nullptr;
        for (std::size_t k = 0; k < kids.size(); ++k) {
            const std::size_t c = std::size_t(kids[k]);
            // The single forward passes here and below depend on this order: a child visited
            // before its parent would miss the cards and marks handed down.
            if (c <= i || c >= n) norvik::panic("runouts: child {} of node {} is out of order", c, i);
            // The child inherits the cards above it, and a chance node then fills the first free
            // slot: {−1, −1} becomes {turn, −1}, and that becomes {turn, river}.
            dealt[c] = dealt[i];
            if (chance) {
                if (k >= ch->cards.size()) norvik::panic("runouts: chance node {} lacks class {}", i, k);
                (dealt[c][0] < 0 ? dealt[c][0] : dealt[c][1]) = std::int16_t(ch->cards[k]);
            }
        }
    }
    // A root: a runout chance node with no runout chance node above it (the walk meets it
    // first). Parents come before their children, so one pass hands the mark down.
    std::vector<std::uint8_t> below_root(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // With both cards dealt there is nothing left to count, so a chance node there does not
        // qualify.
        const bool root = !below_root[i] && is_chance(tree.nodes[i]) && sig[i] >= 0 && dealt[i][1] < 0;
        if (root) {
            const int turn = dealt[i][0];
            // The counts depend on the board alone, so roots with different pots share the table
            // of their turn card. The size is read before the insertion, which makes it the next
            // free index.
            auto it = table_of.try_emplace(turn, std::uint32_t(table_of.size())).first;
            const auto& [pot, c0, c1] = sigs[std::size_t(sig[i])];
            out.roots.push_back({std::uint32_t(i), it->second, pot, {c0, c1}});
        }
        if (root || below_root[i])
            for (std::uint64_t c : tree.children(i)) below_root[std::size_t(c)] = 1;
    }
    // Boards beyond the budget keep the walk (in root order).
    const std::size_t pair_count = oop.size() * ip.size();
    // Example: 1000 × 1000 hands cost 2,000,000 bytes for the flop table and 1,000,000 per turn
    // table. Of 16 MiB (16,777,216 bytes) the flop table leaves room for 14 turns.
    std::size_t budget = budget_bytes;
    std::vector<int> turn_of(table_of.size());
    for (const auto& [tc, idx] : table_of) turn_of[idx] = tc;
    std::map<std::uint32_t, std::uint32_t> renumber;
    std::vector<int> turns;
    std::vector<RunoutRoot> roots;
    for (RunoutRoot r : out.roots) {
        const int turn = turn_of[r.table];
        const std::size_t bytes = pair_count * (turn < 0 ? 2 : 1);
        // A table already accepted is paid for, so further roots on it cost nothing. A refused one
        // is refused again at its later roots, as the budget only shrinks, while a smaller turn
        // table may still fit after the flop table was turned down.
        auto it = renumber.find(r.table);
        if (it == renumber.end()) {
            if (bytes > budget) continue;
            budget -= bytes;
            // The new number is the position in `turns`, and so also the index into `out.tables`;
            // without renumbering, dropped boards would leave gaps.
            it = renumber.emplace(r.table, std::uint32_t(turns.size())).first;
            turns.push_back(turn);
        }
        r.table = it->second;
        roots.push_back(r);
    }
    out.roots = std::move(roots);
    std::sort(out.roots.begin(), out.roots.end(), [](const RunoutRoot& a, const RunoutRoot& b) { return a.node < b.node; });
    out.tables.resize(turns.size());
    // Each task fills its own slot, and the slots exist before the loop starts, so no locking is
    // needed.
    tbb::parallel_for(std::size_t(0), turns.size(),
                      [&](std::size_t i) { out.tables[i] = build_table(flop, turns[i], oop, ip, evaluator); });
    return out;
}

// Checks the table index and row lengths, then picks the counter width. All four rows must have
// full length even when just one player is asked for.
void runout_values(const Solver& s, const RunoutRoot& root, std::span<const float> oop_reach,
                   std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out,
                   bool need_oop, bool need_ip) {
    if (root.table >= s.runouts.tables.size()) norvik::panic("runout root names table {} of {}", root.table, s.runouts.tables.size());
    const RunoutTable& t = s.runouts.tables[root.table];
    const std::size_t pairs = s.oop_cards.size() * s.ip_cards.size();
    if (oop_reach.size() != s.oop_cards.size() || ip_reach.size() != s.ip_cards.size() ||
        oop_out.size() != s.oop_cards.size() || ip_out.size() != s.ip_cards.size())
        norvik::panic("runout values: rows do not match {} and {} hands", s.oop_cards.size(), s.ip_cards.size());
    // Comparing with the pair count also catches a table built for other hand lists, whose rows
    // would be read at the wrong offsets.
    if (!t.q16.empty() && t.q16.size() == pairs)
        values_of(s, t, t.q16.data(), root, oop_reach, ip_reach, oop_out, ip_out, need_oop, need_ip);
    else if (!t.q8.empty() && t.q8.size() == pairs)
        values_of(s, t, t.q8.data(), root, oop_reach, ip_reach, oop_out, ip_out, need_oop, need_ip);
    else
        norvik::panic("runout table {} holds no counts for {} hand pairs", root.table, pairs);
}

}  // namespace gto
