// Showdown strengths ranked once per runout.
//
// Many betting lines end on the same turn and river, so every hand of both players is
// ranked once per distinct runout and kept as a list sorted by strength between two
// sentinels (strength 0 in front, 0xFFFF behind). The terminal kernels then only sweep
// these lists; the iteration never evaluates a hand. The seven-card evaluation is guarded
// against a card met twice: such a hand ranks 0 and a process-wide counter records it, so
// the application can warn that a solve is unreliable.
#pragma once

#include "gto-engine/src/cfr/hands.h"
#include "poker_eval/eval/seven.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gto {

// One ranked hand of a runout.
struct SdEntry {
    uint16_t strength = 0;  // eval_seven rank, higher is stronger; 0 = unranked (duplicate card)
    uint16_t hand = 0;      // index into that player's hand list
    uint16_t cards = 0;     // c1 + 256 × c2
};

inline constexpr uint16_t kSdLowSentinel = 0;
inline constexpr uint16_t kSdHighSentinel = 0xFFFF;

// Per runout: each player's possible hands by ascending strength, list = [low sentinel,
// entries…, high sentinel]. A hand that meets the board has no entry.
struct ShowdownTable {
    std::vector<SdEntry> oop;
    std::vector<SdEntry> ip;
};

inline constexpr uint16_t pack_sd_cards(Card c1, Card c2) { return uint16_t(c1 + 256 * c2); }
inline constexpr Card sd_card1(uint16_t packed) { return Card(packed & 0xFF); }
inline constexpr Card sd_card2(uint16_t packed) { return Card(packed >> 8); }

// Seven-card evaluations that met a duplicate card since the process started (never
// reset). Read it before and after a solve; a difference means unreliable showdowns.
uint64_t duplicate_card_count();

// Rank of two hole cards and five board cards with the duplicate guard: when two of the
// seven cards are equal the rank is 0, the counter grows by one and the first eight
// occurrences in the process are reported on stderr ("[eval7] WARN …"). Thread-safe.
uint32_t guarded_seven_rank(const poker_eval::HandEvaluator& evaluator, Card h1, Card h2,
                            std::span<const Card, 5> board);

// Physical card sequences a showdown path stands for. Without iso the path itself; with
// iso the canonical path is expanded against the flop's suit map (255 = suit not on the
// flop) and distinct-suit count, in lexicographic order of the physical cards.
std::vector<std::vector<Card>> showdown_realizations(std::span<const Card> path, bool iso,
                                                     std::array<uint8_t, 4> flop_suit_map,
                                                     uint8_t flop_suit_count,
                                                     std::span<const Card> flop);

// One ShowdownTable of one path (turn and river cards, in the tree's card form), ranked on
// its first realization (on an iso tree the representative runout; hands that meet it have
// no entry). Panics on a card byte
// of 52 or more or a board shorter than five cards (internal invariants).
ShowdownTable build_showdown_table(std::span<const Card> path, bool iso, std::array<uint8_t, 4> flop_suit_map,
                                   uint8_t flop_suit_count, std::span<const Card> flop,
                                   std::span<const WeightedCombo> oop, std::span<const WeightedCombo> ip,
                                   const poker_eval::HandEvaluator& evaluator);

// One table per path, in path order. Runs the paths in parallel on the calling thread's
// task arena (one path per task at the finest); the result does not depend on the number
// of workers. The suit map and count come from canonicalize_suits of the flop and are
// ignored without iso. The evaluator is shared read-only.
std::vector<ShowdownTable> precompute_showdowns(std::span<const std::vector<Card>> paths, bool iso,
                                                std::array<uint8_t, 4> flop_suit_map, uint8_t flop_suit_count,
                                                std::span<const Card> flop, std::span<const WeightedCombo> oop,
                                                std::span<const WeightedCombo> ip,
                                                const poker_eval::HandEvaluator& evaluator);

// Sweep plan of one player's showdown values against the opponent on one runout. The
// merge of the two strength-sorted lists is the same at every terminal of a runout, so it
// is resolved once. The kernel forms one prefix row over the opponent's reach in list order
// (the running total, and each card's running sum in the slot its latest addition wrote);
// each own hand then reads, without a data-dependent branch, the compatible reach strictly
// weaker than it (`lt`), weaker or equal (`le`) and in all (`last`), exactly the f64 terms
// the plain sweep adds, in the same order. The entries carry no hand: the kernel reads each
// entry's hand from the table's list it was built from (the same position), so the plans
// of a runout do not hold a third copy of every hand index.
// Slots and counts are stored times kSdSlotScale: a kernel on rows of S doubles finds a slot's
// row at byte offset (stored value) × S, which the processor's scaled addressing forms
// without a shift per read.
inline constexpr std::size_t kSdSlotScale = 8;
struct SdSweepOwn {
    uint16_t lt = 0;     // opponent entries strictly weaker
    uint16_t lt1 = 0;    // slot of card 1's running sum after them (0: none, which holds 0.0)
    uint16_t lt2 = 0;    // likewise card 2
    uint16_t le = 0;     // opponent entries weaker or equal
    uint16_t le1 = 0;
    uint16_t le2 = 0;
};
// The opponent entries' running card sums form chains: entry j continues, for each of its
// cards, the slot the last earlier entry holding that card wrote (0: none, which holds 0.0).
// Entry j writes card 1's sum to slot 1 + j and card 2's to slot 1 + n + j, n the number of
// entries. The kernels follow the chains as they walk the list (`SdSlotChain`), so a plan
// keeps no per-entry record of them; after the whole list, `last[c]` is the slot of card c's
// whole-list sum (0: no entry holds it). Slots here are scaled as in SdSweepOwn.
struct SdSlotChain {
    std::array<uint16_t, 52> last{};
    // Entry j's two previous slots, recording its own; the cards were checked when the plan
    // was built from this list.
    void step(uint16_t cards, std::size_t j, std::size_t n, std::size_t& prev1, std::size_t& prev2) {
        const Card c1 = sd_card1(cards), c2 = sd_card2(cards);
        prev1 = last[c1];
        last[c1] = uint16_t((1 + j) * kSdSlotScale);
        prev2 = last[c2];
        last[c2] = uint16_t((1 + n + j) * kSdSlotScale);
    }
};
struct SdSweepPlan {
    std::vector<SdSweepOwn> own;  // own real entries in list order
    uint32_t opp_count = 0;       // opponent real entries
    // Opponent hands without an entry (they meet the runout), in hand order: on a
    // suit-isomorphic tree they can carry reach, and they tie.
    std::vector<uint16_t> unlisted;
    std::vector<uint16_t> own_unlisted;  // likewise the own hands, in hand order
    uint32_t own_hand_bound = 0;  // 1 + largest own hand index (0 when empty)
    uint32_t opp_hand_bound = 0;  // likewise for the opponent
    // The lists the plan was built from, only compared with the lists a kernel is given
    // (never read through): a plan read against another table would index wrong hands.
    const SdEntry* own_list = nullptr;
    const SdEntry* opp_list = nullptr;
};
// Both directions of one table: OOP's values against IP, IP's against OOP.
struct ShowdownSweeps {
    SdSweepPlan oop;
    SdSweepPlan ip;
};

// The sweep plans of a table whose lists carry their sentinels, for players of `oop_hands`
// and `ip_hands` hands (panics otherwise, on a card byte of 52 or more, or on an entry
// naming a hand beyond them).
ShowdownSweeps build_showdown_sweeps(const ShowdownTable& table, std::size_t oop_hands, std::size_t ip_hands);

// Pairs stored over all tables: Σ (list length − 2) per player, a list below 2 counting 0.
uint64_t showdown_pairs_stored(std::span<const ShowdownTable> tables);

}  // namespace gto
