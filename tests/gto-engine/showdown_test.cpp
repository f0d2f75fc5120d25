// Showdown tables against a brute-force ranking, canonical runouts against a brute-force
// grouping of all physical runouts, the duplicate-card guard and the hand-list helpers.
#include "gto-engine/src/cfr/showdown.h"

#include "common/result.h"
#include "poker_eval/eval/seven.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

namespace {

using gto::Card;
using gto::SdEntry;
using gto::ShowdownTable;
using gto::WeightedCombo;

Card card(const char* text) { return poker_eval::parse_card(text).value(); }

std::vector<Card> cards(std::initializer_list<const char*> texts) {
    std::vector<Card> out;
    for (const char* t : texts) out.push_back(card(t));
    return out;
}

// Gives the 1326 two-card hands (52 × 51 / 2) in a fixed order with c1 below c2. Tests cut slices
// out of this list by position, so a change of order changes which hands they cover.
std::vector<WeightedCombo> all_hands() {
    std::vector<WeightedCombo> out;
    for (int a = 0; a < 52; ++a)
        for (int b = a + 1; b < 52; ++b) out.push_back({1.0f, Card(a), Card(b)});
    return out;
}

class Showdown : public ::testing::Test {
protected:
    // The evaluator tables are built once for the suite and shared by its tests through ev(),
    // which dereferences the handle and so is valid only between suite set-up and tear-down.
    static void SetUpTestSuite() { ev_ = poker_eval::build_seven_eval_tables(); }
    static void TearDownTestSuite() { ev_.reset(); }
    static const poker_eval::HandEvaluator& ev() { return *ev_; }

    // Slow reference rank: best five of the seven cards.
    static uint32_t direct_rank(Card h1, Card h2, std::span<const Card> board5) {
        std::array<size_t, 7> c{h1, h2, board5[0], board5[1], board5[2], board5[3], board5[4]};
        return poker_eval::eval_seven_direct(ev(), c);
    }

    static poker_eval::HandEvaluatorHandle ev_;
};
poker_eval::HandEvaluatorHandle Showdown::ev_;

// 0xFF marks a suit that has no canonical number yet. Here it stands for all four suits and is
// passed with iso off and a count of 0.
constexpr std::array<uint8_t, 4> kNoMap{0xFF, 0xFF, 0xFF, 0xFF};

// The table's shape: sentinels, ascending strengths, and exactly the listed hands.
void expect_well_formed(const std::vector<SdEntry>& list, const std::string& what) {
    // A failed ASSERT leaves only this helper, not the calling test. It guards the front, back and
    // neighbour reads below against a list too short to hold both sentinels.
    ASSERT_GE(list.size(), 2u) << what;
    EXPECT_EQ(list.front().strength, 0) << what;
    EXPECT_EQ(list.front().hand, 0) << what;
    EXPECT_EQ(list.front().cards, 0) << what;
    EXPECT_EQ(list.back().strength, 0xFFFF) << what;
    EXPECT_EQ(list.back().hand, 0) << what;
    EXPECT_EQ(list.back().cards, 0) << what;
    // Compares neighbours among the real entries only, from the pair (1, 2) up to the last one
    // before the closing sentinel. Equal strengths are allowed, since tied hands sit side by side.
    for (std::size_t i = 2; i + 1 < list.size(); ++i)
        ASSERT_LE(list[i - 1].strength, list[i].strength) << what << " position " << i;
}

// Canonical suit renumbering in order of first appearance.
std::pair<std::array<uint8_t, 4>, uint8_t> suit_map_of(std::span<const Card> flop) {
    // For As Kd Qh this gives s → 0, d → 1, h → 2 and n = 3, while clubs stay 0xFF. n is both the
    // count of numbered suits and the next free number.
    std::array<uint8_t, 4> m = kNoMap;
    uint8_t n = 0;
    for (Card c : flop)
        if (m[c & 3] == 0xFF) m[c & 3] = n++;
    return {m, n};
}
// Keeps the rank and swaps the suit for its canonical number; all suits not yet seen share the
// number n. After As Ks Qs (n = 1), 2s becomes 0 while 2c, 2d and 2h all become 1. With all four
// suits numbered, n is no longer read.
Card canonical_key(Card c, const std::array<uint8_t, 4>& m, uint8_t n) {
    return Card(4 * (c >> 2) + (m[c & 3] != 0xFF ? m[c & 3] : n));
}

}  // namespace

TEST_F(Showdown, PlainTableMatchesBruteForceRanking) {
    struct Case {
        const char* name;
        std::vector<Card> flop, path;
    } cases[] = {
        {"rainbow", cards({"As", "Kd", "7h"}), cards({"2c", "Tc"})},
        {"monotone with flush runout", cards({"Qh", "9h", "4h"}), cards({"2h", "Jd"})},
        {"paired board", cards({"8s", "8d", "3c"}), cards({"3h", "8h"})},
    };
    const std::vector<WeightedCombo> hands = all_hands();
    // A slice that starts at 100 gives IP different indexes for the same cards than OOP has, so a
    // table that mixed up the two lists would fail the checks on hand and cards.
    std::vector<WeightedCombo> ip(hands.begin() + 100, hands.begin() + 400);
    for (const Case& c : cases) {
        const ShowdownTable t = gto::build_showdown_table(c.path, false, kNoMap, 0, c.flop, hands, ip, ev());
        std::vector<Card> board = c.flop;
        board.insert(board.end(), c.path.begin(), c.path.end());
        for (int side = 0; side < 2; ++side) {
            const auto& list = side == 0 ? t.oop : t.ip;
            const auto& hs = side == 0 ? hands : ip;
            const std::string what = std::string(c.name) + (side == 0 ? " OOP" : " IP");
            expect_well_formed(list, what);
            // Entries are ordered by strength, so they are re-keyed by hand index for the lookups
            // below. A failed emplace means that one hand has two entries.
            std::map<uint16_t, SdEntry> by_hand;
            for (std::size_t i = 1; i + 1 < list.size(); ++i) {
                ASSERT_TRUE(by_hand.emplace(list[i].hand, list[i]).second) << what << " hand listed twice";
            }
            for (std::size_t h = 0; h < hs.size(); ++h) {
                const bool dead = std::find(board.begin(), board.end(), hs[h].c1) != board.end() ||
                                  std::find(board.begin(), board.end(), hs[h].c2) != board.end();
                auto it = by_hand.find(uint16_t(h));
                // Works in both directions: a hand that shares a card with the board must be
                // missing, and every other hand must be present.
                ASSERT_EQ(it == by_hand.end(), dead) << what << " hand " << h;
                if (dead) continue;
                EXPECT_EQ(it->second.strength, direct_rank(hs[h].c1, hs[h].c2, board)) << what << " hand " << h;
                // Both cards are packed into one number, c1 in the low byte and c2 in the high
                // byte. Swapping them would give a different value for the same hand.
                EXPECT_EQ(it->second.cards, hs[h].c1 + 256 * hs[h].c2) << what << " hand " << h;
            }
        }
    }
}

TEST_F(Showdown, RealizationsEqualBruteForceGroupingOfRunouts) {
    // Every physical (turn, river) maps to one canonical path; each path must expand to
    // exactly the runouts that map to it, in ascending order.
    for (auto flop : {cards({"As", "Ks", "Qs"}), cards({"As", "Ks", "Qd"}), cards({"As", "Kd", "Qh"}),
                      cards({"7c", "7d", "2c"})}) {
        const auto [map, count] = suit_map_of(flop);
        // Keyed by the canonical (turn, river) pair. The loops run upwards over turn and then
        // river, so each group's list is already in the ascending order that the direct comparison
        // below demands.
        std::map<std::array<Card, 2>, std::vector<std::vector<Card>>> groups;
        for (int t = 0; t < 52; ++t) {
            if (std::find(flop.begin(), flop.end(), Card(t)) != flop.end()) continue;
            // A fresh copy for each turn card, because the turn may claim the next suit number and
            // that must not leak into the next turn. After As Ks Qs, the turn 2c takes number 1,
            // so river 3c gets key 5 and river 3d gets key 6.
            auto tmap = map;
            uint8_t tcount = count;
            const Card kt = canonical_key(Card(t), map, count);
            if (tmap[t & 3] == 0xFF) tmap[t & 3] = tcount++;
            for (int r = 0; r < 52; ++r) {
                if (r == t || std::find(flop.begin(), flop.end(), Card(r)) != flop.end()) continue;
                groups[std::array<Card, 2>{kt, canonical_key(Card(r), tmap, tcount)}].push_back({Card(t), Card(r)});
            }
        }
        std::size_t total = 0;
        for (const auto& [path, runouts] : groups) {
            const auto got = gto::showdown_realizations(path, true, map, count, flop);
            EXPECT_EQ(got, runouts) << "path " << int(path[0]) << "," << int(path[1]);
            total += got.size();
        }
        // 49 turn cards times 48 rivers is 2352 ordered runouts. Reaching that sum shows that the
        // canonical paths together cover each runout once, with none lost or shared.
        EXPECT_EQ(total, 49u * 48u);
    }
}

TEST_F(Showdown, CanonicalExamples) {
    const std::vector<Card> flop = cards({"As", "Ks", "Qs"});  // s → 0, count 1
    const auto [map, count] = suit_map_of(flop);
    // Turn class {2c 2d 2h} (key 1), river key 2: the six orderings of two of c, d, h.
    const std::vector<Card> path{1, 2};
    const auto real = gto::showdown_realizations(path, true, map, count, flop);
    const std::vector<std::vector<Card>> want{cards({"2c", "2d"}), cards({"2c", "2h"}), cards({"2d", "2c"}),
                                              cards({"2d", "2h"}), cards({"2h", "2c"}), cards({"2h", "2d"})};
    EXPECT_EQ(real, want);
    // Without iso the path is the runout itself.
    EXPECT_EQ(gto::showdown_realizations(path, false, map, count, flop), std::vector<std::vector<Card>>{path});
    // A canonical suit no physical card can take admits no runout: only sentinels remain.
    const std::vector<Card> impossible{3, 7};
    EXPECT_TRUE(gto::showdown_realizations(impossible, true, map, count, flop).empty());
    const ShowdownTable t = gto::build_showdown_table(impossible, true, map, count, flop, all_hands(), all_hands(), ev());
    EXPECT_EQ(t.oop.size(), 2u);
    EXPECT_EQ(t.ip.size(), 2u);
}

TEST_F(Showdown, IsoTableRanksOnTheRepresentativeRunoutOnly) {
    // The chance combine reads other runouts of a class through suit-swapped hands, so the
    // table ranks each hand on the representative runout, 2c2d here; a hand that meets it
    // has no entry (its value is never read).
    const std::vector<Card> flop = cards({"As", "Ks", "Qs"});
    const auto [map, count] = suit_map_of(flop);
    const std::vector<Card> path{1, 2};  // runouts 2c2d, 2c2h, 2d2c, 2d2h, 2h2c, 2h2d
    struct Case {
        const char* name;
        std::vector<Card> hand;
        bool ranked;
    } cases[] = {
        {"possible on the representative runout", cards({"Js", "Ts"}), true},
        {"holds the turn's representative", cards({"2c", "3d"}), false},
        {"holds the river's representative", cards({"2d", "5s"}), false},
        {"off suit", cards({"2h", "7c"}), true},
        {"holds both", cards({"2c", "2d"}), false},
    };
    // Hands are pushed in case order, so a hand's index in the table is also its index in cases.
    // The lookup below relies on that.
    std::vector<WeightedCombo> hands;
    for (const Case& c : cases) hands.push_back({1.0f, c.hand[0], c.hand[1]});
    const ShowdownTable t = gto::build_showdown_table(path, true, map, count, flop, hands, {}, ev());
    // Two of the five hands miss both 2c and 2d, and the other two entries are the sentinels. The
    // hand 2h7c counts as ranked although 2h appears in other runouts of the same class.
    ASSERT_EQ(t.oop.size(), 2u + 2u);
    EXPECT_EQ(t.ip.size(), 2u);
    std::vector<Card> board = flop;
    board.push_back(card("2c"));
    board.push_back(card("2d"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The search leaves out both sentinels because they carry hand 0 and would otherwise pass
        // for an entry of the first case.
        const auto it = std::find_if(t.oop.begin() + 1, t.oop.end() - 1, [&](const SdEntry& e) { return e.hand == i; });
        EXPECT_EQ(it != t.oop.end() - 1, cases[i].ranked) << cases[i].name;
        if (cases[i].ranked && it != t.oop.end() - 1) {
            EXPECT_EQ(it->strength, direct_rank(cases[i].hand[0], cases[i].hand[1], board)) << cases[i].name;
        }
    }
}

TEST_F(Showdown, GuardScansPairsInOrder) {
    // A board holding a card twice: the first equal pair in scan order, (2, 6), is named.
    const uint64_t before = gto::duplicate_card_count();
    // Positions 0 and 1 are the hole cards, so the board fills 2 to 6. Card 10 sits at 2 and 6,
    // card 20 at 3 and 5. Scanning by the lower position first meets (2, 6) before (3, 5), and the
    // hand counts once despite its two equal pairs.
    const std::array<Card, 5> board{10, 20, 30, 20, 10};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gto::guarded_seven_rank(ev(), 1, 2, board), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gto::duplicate_card_count(), before + 1);
    // The warning is written only for the first eight occurrences in the process, so its text can
    // be checked only while that allowance lasts. The rank and the count hold either way.
    if (before < 8) {
        EXPECT_NE(err.find("hole=[1, 2] board=[10, 20, 30, 20, 10] (positions 2 & 6 both = card byte 10)"),
                  std::string::npos)
            << err;
    }
    const std::array<Card, 5> clean{10, 20, 30, 40, 50};
    EXPECT_EQ(gto::guarded_seven_rank(ev(), 1, 2, clean), direct_rank(1, 2, clean));
    EXPECT_EQ(gto::duplicate_card_count(), before + 1);
}

TEST_F(Showdown, DuplicateHoleCardsRankZeroAndAreCounted) {
    const std::vector<Card> flop = cards({"As", "Kd", "7h"}), path = cards({"2c", "Tc"});
    const uint64_t before = gto::duplicate_card_count();
    // Ten hands whose two hole cards are equal, none on the board.
    std::vector<WeightedCombo> hands{{1.0f, card("3c"), card("4c")}};
    for (const char* t : {"5c", "5d", "6c", "6d", "8c", "8d", "9c", "9d", "Jc", "Jd"}) hands.push_back({1.0f, card(t), card(t)});
    ::testing::internal::CaptureStderr();
    const ShowdownTable t = gto::build_showdown_table(path, false, kNoMap, 0, flop, hands, {}, ev());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gto::duplicate_card_count(), before + 10);
    // Hands with two equal cards keep their entries at strength 0; only hands that meet the board
    // are dropped. That makes 11 hands and two sentinels, 13 entries in all.
    ASSERT_EQ(t.oop.size(), hands.size() + 2);
    int unranked = 0;
    for (std::size_t i = 1; i + 1 < t.oop.size(); ++i) unranked += t.oop[i].strength == 0;
    EXPECT_EQ(unranked, 10);
    // Entry 0 is the opening sentinel, 1 to 10 are the unranked hands, and 11 is the real hand.
    EXPECT_NE(t.oop[11].strength, 0) << "the real hand sorts after the unranked ones";

    // Only the first eight occurrences of the process are written.
    const std::size_t lines = std::count(err.begin(), err.end(), '\n');
    // The number of lines depends on how much of the allowance of eight is already used. With one
    // earlier occurrence it is min(10, 7) = 7; with eight or more it is 0, and the early branch
    // keeps the unsigned 8 - before from wrapping.
    const std::size_t want = before >= 8 ? 0 : std::min<std::size_t>(10, 8 - before);
    EXPECT_EQ(lines, want) << err;
    if (want > 0) {
        const std::string first = err.substr(0, err.find('\n'));
        // Card 12 is 5c, the first equal pair in the list, and the board reads flop first, then
        // turn and river: As 51, Kd 45, 7h 22, 2c 0, Tc 32.
        EXPECT_EQ(first, fmt::format("[eval7] WARN duplicate card in 7-card hand (occurrence {}): hole=[12, 12] "
                                     "board=[51, 45, 22, 0, 32] (positions 0 & 1 both = card byte 12); returning rank 0",
                                     before + 1));
    }
    // Past the eighth occurrence the counter still grows.
    ::testing::internal::CaptureStderr();
    const std::array<Card, 5> board{51, 45, 22, 0, 32};
    EXPECT_EQ(gto::guarded_seven_rank(ev(), 51, 3, board), 0u) << "As twice";
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(gto::duplicate_card_count(), before + 11);
}

TEST_F(Showdown, ParallelPrecomputeIsIndependentOfWorkers) {
    const std::vector<Card> flop = cards({"Jh", "8h", "2c"});
    const auto [map, count] = suit_map_of(flop);
    // A fixed seed gives the same paths on every run, so a failure can be repeated.
    std::mt19937 rng(4);
    std::vector<std::vector<Card>> paths;
    for (int i = 0; i < 24; ++i) paths.push_back({Card(rng() % 52), Card(rng() % 52)});
    for (auto& p : paths)  // canonical keys only ever use suits 0..count
        for (Card& c : p) c = Card(4 * (c >> 2) + (c & 3) % (count + 1));
    // The slices below overlap in hands 500 to 699, so some hands are in both lists under
    // different indexes.
    std::vector<WeightedCombo> hands = all_hands();
    std::vector<WeightedCombo> oop(hands.begin(), hands.begin() + 700), ip(hands.begin() + 500, hands.end());
    std::vector<ShowdownTable> ref;
    // The reference is built one path at a time, in path order. The parallel result must match it
    // slot by slot, which also checks that tables come back in the order of the paths.
    for (auto& p : paths) ref.push_back(gto::build_showdown_table(p, true, map, count, flop, oop, ip, ev()));
    for (int threads : {1, 4}) {
        // The arena caps how many threads may work on the call: one thread gives a serial run,
        // four allow tables to be built at the same time.
        tbb::task_arena arena(threads);
        std::vector<ShowdownTable> got;
        arena.execute([&] { got = gto::precompute_showdowns(paths, true, map, count, flop, oop, ip, ev()); });
        ASSERT_EQ(got.size(), ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                const auto& a = side ? got[i].ip : got[i].oop;
                const auto& b = side ? ref[i].ip : ref[i].oop;
                ASSERT_EQ(a.size(), b.size()) << threads << " threads, path " << i;
                // Compares entries by position, so hands of equal strength must also come out in
                // the same order whatever the number of threads.
                for (std::size_t k = 0; k < a.size(); ++k)
                    ASSERT_TRUE(a[k].strength == b[k].strength && a[k].hand == b[k].hand && a[k].cards == b[k].cards)
                        << threads << " threads, path " << i << " entry " << k;
            }
        }
    }
    uint64_t pairs = 0;
    // The sentinels are not hands, so two entries per side are left out of the expected count.
    for (auto& t : ref) pairs += (t.oop.size() - 2) + (t.ip.size() - 2);
    EXPECT_EQ(gto::showdown_pairs_stored(ref), pairs);
    // A default table has empty lists without sentinels. It must count as 0, where a plain size()
    // - 2 would wrap around to a huge unsigned number.
    EXPECT_EQ(gto::showdown_pairs_stored(std::vector<ShowdownTable>{ShowdownTable{}}), 0u);
}

TEST_F(Showdown, BrokenInputsPanic) {
    const std::vector<Card> flop = cards({"As", "Kd", "7h"});
    // Card bytes run from 0 to 51, so 60 is out of range. The board in the first check is valid,
    // which leaves the hand as the only cause of the panic.
    std::vector<WeightedCombo> bad_hand{{1.0f, 60, 2}};
    EXPECT_THROW(gto::build_showdown_table(cards({"2c", "3c"}), false, kNoMap, 0, flop, bad_hand, {}, ev()), norvik::Panic);
    // The bad path card and the one-card path are tried with empty hand lists, so the panic must
    // come from checking the board and not from ranking a hand.
    EXPECT_THROW(gto::build_showdown_table(std::vector<Card>{2, 77}, false, kNoMap, 0, flop, {}, {}, ev()), norvik::Panic);
    EXPECT_THROW(gto::build_showdown_table(cards({"2c"}), false, kNoMap, 0, flop, {}, {}, ev()), norvik::Panic);
}

TEST(Hands, FilterLooksOnlyAtTheFlop) {
    const std::vector<Card> board{0, 1, 2, 3, 4};  // 2c 2d 2h 2s 3c
    // Only cards 0, 1 and 2 are the flop. {9, 0} and {8, 2} meet it and go, while {3, 4} stays
    // although both its cards are on the turn and river. The distinct weights show which hands
    // survive and that their order is kept.
    const std::vector<WeightedCombo> in{{1.0f, 5, 6}, {0.5f, 9, 0}, {0.25f, 3, 4}, {2.0f, 8, 2}, {3.0f, 7, 10}};
    const auto out = gto::filter_combos_by_board(in, board);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].weight, 1.0f);
    EXPECT_EQ(out[1].weight, 0.25f) << "cards on turn and river are not looked at";
    EXPECT_EQ(out[2].weight, 3.0f);
    // With no board there is nothing to meet, so the filter must keep every hand and cope with
    // fewer than three cards.
    EXPECT_EQ(gto::filter_combos_by_board(in, std::vector<Card>{}).size(), in.size());
}

TEST(Hands, SameHandIndexPairsUnorderedCards) {
    const std::vector<WeightedCombo> oop{{1, 5, 9}, {1, 20, 30}, {1, 40, 41}};
    // IP holds the cards 5 and 9 twice, at indexes 1 and 2, in opposite card order. This tests
    // both the unordered match and the choice between duplicates.
    const std::vector<WeightedCombo> ip{{1, 30, 20}, {1, 9, 5}, {1, 5, 9}, {1, 1, 2}};
    std::vector<uint16_t> oop_same, ip_same;
    gto::build_same_hand_index(oop, ip, oop_same, ip_same);
    EXPECT_EQ(oop_same, (std::vector<uint16_t>{1, 0, gto::kNoSameHand})) << "the first IP hand with the cards wins";
    // The pairing is one to one: IP hand 1 takes OOP hand 0, so IP hand 2 gets kNoSameHand even
    // though it holds the same two cards.
    EXPECT_EQ(ip_same, (std::vector<uint16_t>{1, 0, gto::kNoSameHand, gto::kNoSameHand}));
    const auto hc = gto::hand_cards(ip);
    // The cards keep the order they have in the hand; they are not sorted.
    EXPECT_EQ(hc[0], (gto::HandCards{30, 20}));
}
