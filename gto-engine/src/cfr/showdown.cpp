/*
 * Prepares showdowns ahead of solving: hand lists sorted by strength, and plans that tell a sweep
 * which running sums each hand must read. `precompute_showdowns` builds one table per runout path
 * in parallel, ranking both players on the same representative board. `build_showdown_sweeps` then
 * merges the two sorted lists of a table in each direction, giving one plan per player. The plans
 * keep pointers into the table's lists, so the table must outlive them unchanged. The one piece of
 * shared mutable state is an atomic count of duplicate-card hands.
 */
#include "gto-engine/src/cfr/showdown.h"

#include "common/result.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace gto {

namespace {

// Relaxed ordering is enough throughout, since the number does not guard any other data.
std::atomic<uint64_t> g_duplicate_cards{0};

// Occurrences reported on stderr; later ones are only counted.
constexpr uint64_t kMaxDuplicateWarnings = 8;

// Has to run before a card is used as a shift amount or as an index into the 52-entry arrays of
// `build_plan`.
void check_card(Card c, const char* where) {
    if (c >= 52) norvik::panic("showdown precompute: {} holds card byte {} (must be below 52)", where, c);
}

// Depth-first search for the physical runouts that match `path` up to a renaming of suits. `map`
// gives each physical suit its label, in order of first appearance, with 0xFF for a suit not seen
// yet; `count` is the next free label. `used` holds the flop and the cards chosen so far.
void expand(std::span<const Card> path, std::size_t idx, std::array<uint8_t, 4> map, uint8_t count,
            uint64_t used, std::vector<Card>& chosen, std::vector<std::vector<Card>>& out) {
    if (idx == path.size()) {
        out.push_back(chosen);
        return;
    }
    const Card ch = path[idx];
    for (int i = 0; i < 52; ++i) {
        const Card card = Card(i);
        if (used & poker_eval::card_bit(card)) continue;
        if ((card >> 2) != (ch >> 2)) continue;
        const int suit = card & 3;
        // An unseen suit would take the next label. With map {0, 1, 0xFF, 0xFF}, count 2 and path
        // card 34 (rank 8, label 2), cards 32 and 33 carry labels 0 and 1 and fail, while 34 and
        // 35 both match.
        const int canon = map[suit] != 0xFF ? map[suit] : count;
        if (canon != (ch & 3)) continue;
        std::array<uint8_t, 4> next_map = map;
        uint8_t next_count = count;
        // The label is fixed for the deeper levels only: the map is a copy, so the next candidate
        // card at this level starts from the old one.
        if (map[suit] == 0xFF) {
            next_map[suit] = count;
            next_count = uint8_t(count + 1);
        }
        // `chosen` is shared by the whole recursion, so each push needs its pop before the next
        // candidate is tried.
        chosen.push_back(card);
        expand(path, idx + 1, next_map, next_count, used | poker_eval::card_bit(card), chosen, out);
        chosen.pop_back();
    }
}

std::string byte_list(std::span<const Card> cards) {
    std::string s = "[";
    for (std::size_t i = 0; i < cards.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", int(cards[i]));
    return s + "]";
}

// Ranks every hand on the first realization it does not collide with and returns the list in
// ascending strength, between two sentinels. A hand blocked on all realizations gets no entry;
// `build_plan` later reports it as unlisted.
std::vector<SdEntry> rank_player(std::span<const WeightedCombo> hands, std::span<const Card> flop,
                                 const std::vector<std::vector<Card>>& realizations,
                                 const std::vector<uint64_t>& masks, const poker_eval::HandEvaluator& evaluator) {
    // The ranked board of every realization: its first five cards.
    std::vector<std::array<Card, 5>> boards(realizations.size());
    for (std::size_t r = 0; r < realizations.size(); ++r) {
        std::size_t n = 0;
        for (Card c : flop)
            if (n < 5) boards[r][n++] = c;
        for (Card c : realizations[r])
            if (n < 5) boards[r][n++] = c;
    }
    // Sort keys strength << 16 | hand: ascending strength, ties in hand order, so the table
    // is identical from run to run.
    std::vector<uint32_t> keys;
    // Packing both parts into one integer lets a plain sort do the work: rank 5000 and hand 12
    // give 5000 × 65536 + 12 = 327680012.
    keys.reserve(hands.size());
    for (std::size_t h = 0; h < hands.size(); ++h) {
        const WeightedCombo& hand = hands[h];
        const uint64_t hole = poker_eval::card_bit(hand.c1) | poker_eval::card_bit(hand.c2);
        for (std::size_t r = 0; r < realizations.size(); ++r) {
            if (masks[r] & hole) continue;
            const uint32_t rank = guarded_seven_rank(evaluator, hand.c1, hand.c2, boards[r]);
            // The shift by 16 would push the upper bits of a larger rank out of the key and spoil
            // the order without notice.
            if (rank > 65534) norvik::panic("eval7 rank {} exceeds u16 range", rank);
            keys.push_back(rank << 16 | uint32_t(h));
            // One entry per hand: a second one would count its reach twice.
            break;
        }
    }
    std::sort(keys.begin(), keys.end());
    std::vector<SdEntry> list;
    list.reserve(keys.size() + 2);
    // The sentinels shift real entries by one, so entry j is at index j + 1. Their hand and card
    // fields are fillers that must not be read as a real hand.
    list.push_back({kSdLowSentinel, 0, 0});
    for (uint32_t k : keys) {
        const WeightedCombo& hand = hands[k & 0xFFFF];
        list.push_back({uint16_t(k >> 16), uint16_t(k & 0xFFFF), pack_sd_cards(hand.c1, hand.c2)});
    }
    list.push_back({kSdHighSentinel, 0, 0});
    return list;
}

}  // namespace

// While tables are being built on other threads, the result is a snapshot that may already be
// behind.
uint64_t duplicate_card_count() { return g_duplicate_cards.load(std::memory_order_relaxed); }

// Rank of the seven cards, or 0 if two of them are equal, in which case the event is counted and
// the first few are reported. Safe to call from several threads, as the counter is atomic.
uint32_t guarded_seven_rank(const poker_eval::HandEvaluator& evaluator, Card h1, Card h2,
                            std::span<const Card, 5> board) {
    const std::array<Card, 7> seven{h1, h2, board[0], board[1], board[2], board[3], board[4]};
    // Seven distinct cards, the common case, go straight to the evaluator; otherwise find
    // the first equal pair. A byte of 64 or more cannot share a bit and takes the slow scan.
    uint64_t mask = 0;
    bool distinct = true;
    for (Card c : seven) {
        // Mapping large bytes to 0 avoids an out-of-range shift and at the same time clears
        // `distinct`.
        const uint64_t bit = c < 64 ? poker_eval::card_bit(c) : 0;
        distinct = distinct && bit != 0 && (mask & bit) == 0;
        mask |= bit;
    }
    if (distinct) {
        const std::array<size_t, 7> idx{seven[0], seven[1], seven[2], seven[3], seven[4], seven[5], seven[6]};
        return poker_eval::eval_seven(evaluator, idx);
    }
    for (int i = 0; i < 7; ++i) {
        for (int j = i + 1; j < 7; ++j) {
            if (seven[i] != seven[j]) continue;
            // `fetch_add` returns the old value, so adding 1 numbers the events from 1. Each
            // thread gets a number of its own, which caps the output at eight lines even when
            // calls overlap.
            const uint64_t n = g_duplicate_cards.fetch_add(1, std::memory_order_relaxed) + 1;
            if (n <= kMaxDuplicateWarnings) {
                const std::string line = fmt::format(
                    "[eval7] WARN duplicate card in 7-card hand (occurrence {}): hole={} board={} (positions {} & {} "
                    "both = card byte {}); returning rank 0\n",
                    n, byte_list(std::span<const Card>(seven.data(), 2)),
                    byte_list(std::span<const Card>(seven.data() + 2, 5)), i, j, int(seven[i]));
                // One call per line: stderr's lock keeps lines of different threads apart.
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
            return 0;
        }
    }
    // Reached when a byte of 64 or more forced the slow scan but no two cards were equal.
    const std::array<size_t, 7> idx{seven[0], seven[1], seven[2], seven[3], seven[4], seven[5], seven[6]};
    return poker_eval::eval_seven(evaluator, idx);
}

// Lists the physical runouts a path stands for: just the path itself in a plain tree, all
// suit-equivalent ones in an `iso` tree. The latter come in ascending card order, position by
// position, so the first is the same on every call.
std::vector<std::vector<Card>> showdown_realizations(std::span<const Card> path, bool iso,
                                                     std::array<uint8_t, 4> flop_suit_map,
                                                     uint8_t flop_suit_count, std::span<const Card> flop) {
    std::vector<std::vector<Card>> out;
    if (!iso) {
        out.emplace_back(path.begin(), path.end());
        return out;
    }
    // Flop cards are marked as taken, so no realization deals one of them again.
    uint64_t used = 0;
    for (Card c : flop)
        if (c < 52) used |= poker_eval::card_bit(c);
    std::vector<Card> chosen;
    chosen.reserve(path.size());
    expand(path, 0, flop_suit_map, flop_suit_count, used, chosen, out);
    return out;
}

// Validates all input, then ranks both players on the representative runout. If no realization
// matches the path, both lists come back with their sentinels only.
ShowdownTable build_showdown_table(std::span<const Card> path, bool iso, std::array<uint8_t, 4> flop_suit_map,
                                   uint8_t flop_suit_count, std::span<const Card> flop,
                                   std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip,
                                   const poker_eval::HandEvaluator& evaluator) {
    // These checks come first because the code below shifts by card values. Testing the larger
    // card of a hand covers both.
    for (Card c : flop) check_card(c, "the flop");
    for (Card c : path) check_card(c, "a showdown path");
    for (const WeightedCombo& h : oop) check_card(std::max(h.c1, h.c2), "an OOP hand");
    for (const WeightedCombo& h : ip) check_card(std::max(h.c1, h.c2), "an IP hand");
    // `rank_player` starts its boards zeroed, so missing cards would be ranked as card 0.
    if (flop.size() + path.size() < 5)
        norvik::panic("showdown precompute: board of {} flop and {} runout cards is shorter than five", flop.size(),
                      path.size());
    // A hand index shares a 32-bit sort key with the rank and gets its lower 16 bits.
    if (oop.size() > 65535 || ip.size() > 65535) norvik::panic("showdown precompute: hand list exceeds 16-bit indexes");

    // The iso tree solves a class child at its representative card, and the chance
    // combine reads other cards of the class through suit-swapped hands, so only the
    // representative runout (the first realization) is ever asked for.
    std::vector<std::vector<Card>> realizations =
        showdown_realizations(path, iso, flop_suit_map, flop_suit_count, flop);
    if (realizations.size() > 1) realizations.resize(1);
    std::vector<uint64_t> masks;
    masks.reserve(realizations.size());
    // The mask covers the flop and the whole runout, so a hand touching any of these cards is left
    // out.
    for (const std::vector<Card>& r : realizations) {
        uint64_t m = 0;
        for (Card c : flop) m |= poker_eval::card_bit(c);
        for (Card c : r) m |= poker_eval::card_bit(c);
        masks.push_back(m);
    }
    ShowdownTable table;
    table.oop = rank_player(oop, flop, realizations, masks, evaluator);
    table.ip = rank_player(ip, flop, realizations, masks, evaluator);
    return table;
}

std::vector<ShowdownTable> precompute_showdowns(std::span<const std::vector<Card>> paths, bool iso,
                                                std::array<uint8_t, 4> flop_suit_map, uint8_t flop_suit_count,
                                                std::span<const Card> flop, std::span<const WeightedCombo> oop,
                                                std::span<const WeightedCombo> ip,
                                                const poker_eval::HandEvaluator& evaluator) {
    // Result i belongs to path i. The vector has its final size before the loop, and each task
    // writes only its own slots, one path at a time as the smallest unit.
    std::vector<ShowdownTable> tables(paths.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i)
                              tables[i] = build_showdown_table(paths[i], iso, flop_suit_map, flop_suit_count, flop,
                                                               oop, ip, evaluator);
                      });
    return tables;
}

namespace {

// Must pass before `build_plan` runs: that subtracts 2 from the sizes, which would wrap around for
// a shorter list, and skips the first entry unseen.
void check_sentinels(const std::vector<SdEntry>& list, const char* who) {
    if (list.size() < 2 || list.front().strength != kSdLowSentinel || list.back().strength != kSdHighSentinel)
        norvik::panic("showdown sweeps: {} list lacks its sentinels ({} entries)", who, list.size());
}

// For each entry of `own`, records how many opponent entries are weaker (`lt`) and how many are
// not stronger (`le`), plus, for each of its two cards, the slot of the last such entry holding
// that card. A sweep can then subtract blocked reach without searching. Both lists must be sorted
// by strength.
SdSweepPlan build_plan(const std::vector<SdEntry>& own, const std::vector<SdEntry>& opp, std::size_t own_hands,
                       std::size_t opp_hands) {
    SdSweepPlan plan;
    const std::size_t n_own = own.size() - 2, n_opp = opp.size() - 2;
    plan.opp_count = uint32_t(n_opp);
    // Slot of entry j's card 1 is 1 + j, of its card 2 1 + n_opp + j (so a hand holding one
    // card twice reads the value after both additions, like the running sum does).
    SdSlotChain chain;
    for (std::size_t j = 0; j < n_opp; ++j) {
        const SdEntry& q = opp[j + 1];
        check_card(sd_card1(q.cards), "an opponent entry");
        check_card(sd_card2(q.cards), "an opponent entry");
        std::size_t prev1 = 0, prev2 = 0;
        chain.step(q.cards, j, n_opp, prev1, prev2);
        // One past the highest hand index in use. The unlisted hands below may raise it further,
        // so it covers both groups.
        plan.opp_hand_bound = std::max<uint32_t>(plan.opp_hand_bound, uint32_t(q.hand) + 1);
    }
    std::vector<bool> listed(opp_hands, false);
    for (std::size_t j = 0; j < n_opp; ++j) {
        // The check has to precede the write, as indexing a `std::vector<bool>` is not
        // bounds-checked.
        if (opp[j + 1].hand >= opp_hands)
            norvik::panic("showdown sweeps: opponent entry names hand {} of {}", opp[j + 1].hand, opp_hands);
        listed[opp[j + 1].hand] = true;
    }
    // Hands without an entry, collected in ascending order, which is why `back()` is the largest
    // index.
    for (std::size_t h = 0; h < opp_hands; ++h)
        if (!listed[h]) plan.unlisted.push_back(uint16_t(h));
    if (!plan.unlisted.empty())
        plan.opp_hand_bound = std::max<uint32_t>(plan.opp_hand_bound, uint32_t(plan.unlisted.back()) + 1);
    plan.own.resize(n_own);
    // Last slot seen per card; 0 means no entry so far holds it. Real slots start at 1 for that
    // reason.
    std::array<uint16_t, 52> lt{}, le{};
    // Both cursors only move forward, because own strengths never fall. The merge is therefore
    // linear in the two list lengths.
    std::size_t pos_lt = 0, pos_le = 0;
    for (std::size_t i = 0; i < n_own; ++i) {
        const SdEntry& e = own[i + 1];
        check_card(sd_card1(e.cards), "an own entry");
        check_card(sd_card2(e.cards), "an own entry");
        // Moves one opponent entry behind the cursor. A later entry overwrites an earlier one with
        // the same card, leaving the latest slot. With 3 opponent entries, card 1 uses slots 1 to
        // 3 and card 2 slots 4 to 6, before scaling.
        const auto take = [&](std::size_t& pos, std::array<uint16_t, 52>& at) {
            at[sd_card1(opp[pos + 1].cards)] = uint16_t((1 + pos) * kSdSlotScale);
            at[sd_card2(opp[pos + 1].cards)] = uint16_t((1 + n_opp + pos) * kSdSlotScale);
            ++pos;
        };
        while (pos_lt < n_opp && opp[pos_lt + 1].strength < e.strength) take(pos_lt, lt);
        while (pos_le < n_opp && opp[pos_le + 1].strength <= e.strength) take(pos_le, le);
        if (e.hand >= own_hands) norvik::panic("showdown sweeps: own entry names hand {} of {}", e.hand, own_hands);
        // Opponent strengths 10, 20, 20, 30 and own strength 20 give lt = 1 and le = 3 before
        // scaling; the two entries between them are the ties.
        SdSweepOwn& o = plan.own[i];
        o.lt = uint16_t(pos_lt * kSdSlotScale);
        o.lt1 = lt[sd_card1(e.cards)];
        o.lt2 = lt[sd_card2(e.cards)];
        o.le = uint16_t(pos_le * kSdSlotScale);
        o.le1 = le[sd_card1(e.cards)];
        o.le2 = le[sd_card2(e.cards)];
        plan.own_hand_bound = std::max<uint32_t>(plan.own_hand_bound, uint32_t(e.hand) + 1);
    }
    std::vector<bool> own_listed(own_hands, false);
    // Indexing without a check is fine here, since the loop above has already rejected hands out
    // of range.
    for (std::size_t i = 0; i < n_own; ++i) own_listed[own[i + 1].hand] = true;
    for (std::size_t h = 0; h < own_hands; ++h)
        if (!own_listed[h]) plan.own_unlisted.push_back(uint16_t(h));
    if (!plan.own_unlisted.empty())
        plan.own_hand_bound = std::max<uint32_t>(plan.own_hand_bound, uint32_t(plan.own_unlisted.back()) + 1);
    // Borrowed pointers: moving entries around or freeing the table's lists leaves them dangling.
    plan.own_list = own.data();
    plan.opp_list = opp.data();
    return plan;
}

}  // namespace

// Builds both players' plans from one table. With the limit of 4000 entries, 3998 of them real,
// the highest slot is 1 + 3998 + 3997 = 7996, so `kSdSlotScale` may be at most 8 before a scaled
// slot overflows 16 bits.
ShowdownSweeps build_showdown_sweeps(const ShowdownTable& table, std::size_t oop_hands, std::size_t ip_hands) {
    check_sentinels(table.oop, "OOP");
    check_sentinels(table.ip, "IP");
    // Scaled slots run to (1 + 2 × entries) × kSdSlotScale.
    if (table.oop.size() > 4000 || table.ip.size() > 4000)
        norvik::panic("showdown sweeps: lists of {} and {} entries exceed 16-bit slots", table.oop.size(),
                      table.ip.size());
    ShowdownSweeps s;
    if (oop_hands > 65535 || ip_hands > 65535)
        norvik::panic("showdown sweeps: {} and {} hands exceed 16-bit indexes", oop_hands, ip_hands);
    // The second call swaps lists and hand counts together; each count must belong to the list at
    // the same position.
    s.oop = build_plan(table.oop, table.ip, oop_hands, ip_hands);
    s.ip = build_plan(table.ip, table.oop, ip_hands, oop_hands);
    return s;
}

// Counts real entries over all tables: lists of 102 and 52 entries add 100 + 50. A list too short
// to hold both sentinels counts as 0, where the bare subtraction would wrap.
uint64_t showdown_pairs_stored(std::span<const ShowdownTable> tables) {
    uint64_t pairs = 0;
    for (const ShowdownTable& t : tables) {
        pairs += t.oop.size() >= 2 ? t.oop.size() - 2 : 0;
        pairs += t.ip.size() >= 2 ? t.ip.size() - 2 : 0;
    }
    return pairs;
}

}  // namespace gto
