// Terminal values against an O(n²) reference that walks every pair of hands, plus the
// lane helpers against their scalar twins.
#include "gto-engine/src/cfr/lanes.h"
#include "gto-engine/src/cfr/terminal.h"
#include "tests/gto-engine/terminal_reference.h"

#include "common/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using gto::Card;
using gto::HandCards;
using gto::SdEntry;
using gto::ShowdownTable;
using terminal_reference::Side;
using terminal_reference::make_list;
using terminal_reference::share_card;
using terminal_reference::brute_showdown;

// Fills oop_same[j] with the index in IP's list of the hand with the same two cards, or
// kNoSameHand, and ip_same the other way round. The index builder wants weighted combos, so each
// hand gets the weight 1.
void same_index(const Side& oop, const Side& ip, std::vector<uint16_t>& oop_same, std::vector<uint16_t>& ip_same) {
    std::vector<gto::WeightedCombo> a, b;
    for (auto& c : oop.cards) a.push_back({1.0f, c[0], c[1]});
    for (auto& c : ip.cards) b.push_back({1.0f, c[0], c[1]});
    gto::build_same_hand_index(a, b, oop_same, ip_same);
}

// Each own hand earns payoff times the reach of the opponent hands that share no card with it.
// Strength plays no part, so hands without a showdown entry get a value too, unlike in
// brute_showdown, which leaves them at 0.
std::vector<double> brute_fold(const Side& own, const Side& opp, double payoff) {
    std::vector<double> out(own.cards.size(), 0.0);
    for (std::size_t h = 0; h < own.cards.size(); ++h)
        for (std::size_t o = 0; o < opp.cards.size(); ++o)
            if (!share_card(own.cards[h], opp.cards[o])) out[h] += opp.reach[o] * payoff;
    return out;
}

// Random spot: a five-card board, hands drawn from all pairs (some meet the board and get
// no entry and zero reach), a shared block of identical hands in both lists, ties.
struct Spot {
    // The index and the table follow from the two sides. A test that changes strengths or cards
    // afterwards has to rebuild what it uses; a changed reach needs no rebuild, as the list
    // entries hold no reach.
    Side oop, ip;
    std::vector<uint16_t> oop_same, ip_same;
    ShowdownTable table;
    gto::TerminalHands hands() const { return {oop.cards, ip.cards, oop_same, ip_same}; }
};

// Builds a spot in an order that matters: board, hands, same-hand index, shared strengths, lists.
// A hand is dead when it meets the board, so its copy in the other list is dead as well.
Spot random_spot(uint32_t seed, int n_oop, int n_ip, int strength_levels) {
    std::mt19937 rng(seed);
    std::vector<HandCards> all;
    for (int a = 0; a < 52; ++a)
        for (int b = a + 1; b < 52; ++b) all.push_back({Card(a), Card(b)});
    std::shuffle(all.begin(), all.end(), rng);
    // Bit c stands for card byte c, so the 52 cards fit in 64 bits and a hand is tested against
    // the whole board with two shifts.
    uint64_t board = 0;
    for (int i = 0; i < 5; ++i) board |= uint64_t(1) << (rng() % 52);
    auto fill = [&](Side& s, int n, int offset) {
        for (int i = 0; i < n; ++i) {
            HandCards c = all[(offset + i) % all.size()];
            if (rng() % 2) std::swap(c[0], c[1]);  // the kernels treat the pair as unordered
            const bool dead = (board >> c[0] & 1) || (board >> c[1] & 1);
            s.cards.push_back(c);
            s.strength.push_back(dead ? -1 : int(rng() % strength_levels));
            // Dead hands get no reach, and about one live hand in seven gets none either, so zeros
            // also occur among the listed hands. The rest lie between 0 and 999/997, just above 1.
            const float r = dead || rng() % 7 == 0 ? 0.0f : float(rng() % 1000) / 997.0f;
            s.reach.push_back(r);
        }
    };
    Spot s;
    fill(s.oop, n_oop, 0);
    // With 80 and 70 hands the offset is 40: IP hands 0 to 39 are OOP hands 40 to 79, and the
    // other 30 are IP's alone.
    fill(s.ip, n_ip, n_oop / 2);  // half the IP list repeats OOP hands
    // Needed before the strengths are shared, as that step follows oop_same, and the lists come
    // after it because they are sorted by strength.
    same_index(s.oop, s.ip, s.oop_same, s.ip_same);
    // Identical hands hold the same strength in both lists.
    for (std::size_t j = 0; j < s.oop.cards.size(); ++j)
        if (s.oop_same[j] != gto::kNoSameHand) s.ip.strength[s.oop_same[j]] = s.oop.strength[j];
    s.table.oop = make_list(s.oop);
    s.table.ip = make_list(s.ip);
    return s;
}

// The tolerance follows the largest expected value of the row, with a floor of 1: a row that peaks
// at 3000 allows 0.06 per hand, a row of zeros 0.00002. A failed ASSERT leaves this helper alone,
// so the calling test goes on with its next row.
void expect_near_rows(std::span<const float> got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::abs(w));
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-5 * scale) << what << " hand " << i;
}

// Compares bits, so zeros of different sign differ and equal NaN patterns match. Empty rows are
// answered before memcmp, because an empty span may hold a null pointer, which memcmp must not be
// given even for a length of 0.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// The rake is the pot times the rate, capped, rounded to whole chips with halves going up, and at
// most the pot. Pot 30 at 5% gives 1.5, so 2; pot 1000 gives 50, capped at 2.5, so 3. A pot, rate
// or cap that is zero or NaN, and a negative pot, give no rake.
TEST(TerminalRake, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int32_t pot;
        float rate, cap;
        int32_t rake;
    } cases[] = {
        {"pot 0", 0, 0.05f, 3.0f, 0},
        {"negative pot", -40, 0.05f, 3.0f, 0},
        {"rate 0", 100, 0.0f, 3.0f, 0},
        {"cap 0", 100, 0.05f, 0.0f, 0},
        {"capped", 100, 0.05f, 3.0f, 3},
        {"1.5 rounds up", 30, 0.05f, 3.0f, 2},
        {"0.5 rounds up", 10, 0.05f, 3.0f, 1},
        {"0.45 rounds down", 9, 0.05f, 3.0f, 0},
        {"cap rounds half away", 1000, 0.05f, 2.5f, 3},
        {"NaN rate", 100, nan, 3.0f, 0},
        {"NaN cap", 100, 0.05f, nan, 0},
        {"infinite rate saturates, then capped", 100, inf, 7.0f, 7},
        {"rate above 1 never takes more than the pot", 100, 2.0f, 1000.0f, 100},
        {"pot 1", 1, 0.05f, 3.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gto::terminal_rake(c.pot, c.rate, c.cap), c.rake) << c.name;
        // The payout is the pot less the rake. With no rake a negative pot passes through
        // unchanged, so −40 pays −40.
        EXPECT_EQ(gto::terminal_payout(c.pot, c.rate, c.cap), float(c.pot - c.rake)) << c.name;
    }
}

// Runs both seats at once and compares each with pairwise sums of its own. Sizes run from one hand
// to 600, with an empty IP list among them, where every OOP value must come out as 0.
TEST(TerminalShowdown, MatchesPairwiseReference) {
    struct Case {
        const char* name;
        uint32_t seed;
        int n_oop, n_ip, levels;
        int32_t pot, c_oop, c_ip;
        float rate, cap;
    } cases[] = {
        {"small, many ties", 1, 12, 9, 3, 100, 30, 30, 0.0f, 0.0f},
        {"medium with rake", 2, 80, 70, 40, 250, 100, 100, 0.05f, 3.0f},
        {"asymmetric contributions", 3, 150, 40, 1000, 900, 400, 450, 0.05f, 20.0f},
        {"single strength", 4, 30, 30, 1, 60, 20, 20, 0.0f, 0.0f},
        {"one OOP hand", 5, 1, 50, 20, 40, 10, 10, 0.1f, 100.0f},
        {"no IP hands", 6, 20, 0, 20, 40, 10, 10, 0.0f, 0.0f},
        {"large", 7, 600, 500, 3000, 2000, 950, 950, 0.03f, 50.0f},
    };
    for (const Case& c : cases) {
        Spot s = random_spot(c.seed, c.n_oop, c.n_ip, c.levels);
        // Filled with −1, so a hand the kernel left unwritten would miss the reference, which
        // wants 0 where there is no entry.
        std::vector<float> ov(s.oop.cards.size(), -1.0f), iv(s.ip.cards.size(), -1.0f);
        gto::compute_showdown_values(s.table, s.hands(), c.pot, {c.c_oop, c.c_ip}, c.rate, c.cap, s.oop.reach,
                                     s.ip.reach, ov, iv);
        // Pot 900 at 5% would give 45, capped at 20, so d is 880. OOP put in 400 and wins 480 or
        // loses 400; IP put in 450 and wins 430 or loses 450. That is why each seat is checked
        // with its own contribution.
        const double d = double(c.pot - gto::terminal_rake(c.pot, c.rate, c.cap));
        expect_near_rows(ov, brute_showdown(s.oop, s.ip, d, c.c_oop), std::string(c.name) + " OOP");
        expect_near_rows(iv, brute_showdown(s.ip, s.oop, d, c.c_ip), std::string(c.name) + " IP");

        // The explicit-scratch form gives the same bits, whatever the scratch held before.
        gto::ShowdownScratch scratch;
        // Leaves the scratch at a small size with 7s in its prefix sums. The kernel has to enlarge
        // it where the lists are longer and must not add to what it finds there; equal bits with
        // the call above show both.
        scratch.grow(3);
        std::fill(scratch.prefix.begin(), scratch.prefix.end(), 7.0);
        std::vector<float> ov2(ov.size()), iv2(iv.size());
        gto::compute_showdown_values(s.table, s.hands(), c.pot, {c.c_oop, c.c_ip}, c.rate, c.cap, s.oop.reach,
                                     s.ip.reach, ov2, iv2, scratch);
        EXPECT_TRUE(same_bits(ov, ov2) && same_bits(iv, iv2)) << c.name;
    }
}

// Small spots whose OOP values can be worked out by hand. IP's rows go to the pairwise reference
// instead.
TEST(TerminalShowdown, SpecialCases) {
    // Board 2c 3d 4h 9s Ts (bytes 0, 5, 10, 31, 35).
    auto side = [](std::vector<HandCards> cards, std::vector<int> strength, std::vector<float> reach) {
        return Side{std::move(cards), std::move(strength), std::move(reach)};
    };
    // A card byte is four times the rank, counted from the deuce as 0, plus the suit in the order
    // c, d, h, s. The ace of spades is 12 × 4 + 3 = 51 and the ten of clubs 8 × 4 + 0 = 32.
    const HandCards AsAh{51, 50}, KsKh{47, 46}, QsQh{43, 42}, AsKs{51, 47}, JcJd{36, 37}, Tc2c{32, 0};
    // In the second case 100 − 50 = 50 is won or lost per unit of reach. AsAh meets just QsQh and
    // gets 50, as its own copy is blocked; KsKh beats QsQh but loses to AsAh with reach 2, so 50 −
    // 100 = −50.
    struct Case {
        const char* name;
        Side oop, ip;
        int32_t pot, c_oop, c_ip;
        std::vector<float> oop_want;  // expected OOP values
    } cases[] = {
        // Every IP hand ties with AsAh: win = lose = 0 and value = (D/2 − c) × compat.
        {"all opponent hands of equal strength", side({AsAh}, {500}, {1}),
         side({KsKh, QsQh, JcJd}, {500, 500, 500}, {0.5f, 0.25f, 1.0f}), 100, 40, 40, {(50.0f - 40.0f) * 1.75f}},
        // The opponent's copy of the very same hand is removed, never counted as a result.
        {"same hand in both lists", side({AsAh, KsKh}, {900, 800}, {1, 1}),
         side({AsAh, QsQh}, {900, 700}, {2.0f, 1.0f}), 100, 50, 50, {50.0f * 1.0f, 50.0f * 1.0f + (-50.0f) * 2.0f}},
        // A hand that meets the board has no entry and gets 0; an IP hand sharing a card is blocked.
        {"own hand meets the board", side({Tc2c, AsAh}, {-1, 600}, {1, 1}),
         side({AsKs, KsKh}, {700, 300}, {1.0f, 1.0f}), 80, 30, 30, {0.0f, 80.0f - 30.0f}},
        // Unranked (strength 0) opponent hands lose to every ranked hand.
        {"unranked opponent", side({AsAh}, {1}, {1}), side({KsKh, QsQh}, {0, 0}, {1.0f, 3.0f}), 20, 10, 10,
         {4.0f * (20.0f - 10.0f)}},
    };
    for (Case& c : cases) {
        std::vector<uint16_t> oop_same, ip_same;
        same_index(c.oop, c.ip, oop_same, ip_same);
        ShowdownTable table{make_list(c.oop), make_list(c.ip)};
        gto::TerminalHands hands{c.oop.cards, c.ip.cards, oop_same, ip_same};
        std::vector<float> ov(c.oop.cards.size()), iv(c.ip.cards.size());
        // With rate and cap 0 there is no rake, so the payout is the pot itself, and the pot is
        // what the reference for IP takes as its payout.
        gto::compute_showdown_values(table, hands, c.pot, {c.c_oop, c.c_ip}, 0.0f, 0.0f, c.oop.reach, c.ip.reach, ov,
                                     iv);
        for (std::size_t h = 0; h < ov.size(); ++h) EXPECT_FLOAT_EQ(ov[h], c.oop_want[h]) << c.name << " hand " << h;
        expect_near_rows(iv, brute_showdown(c.ip, c.oop, c.pot, c.c_ip), std::string(c.name) + " IP");
    }
}

// A fold pays one fixed amount per unit of compatible opponent reach, whatever the strengths are.
// Both seats are checked, with either one as the winner.
TEST(TerminalFold, MatchesPairwiseReference) {
    struct Case {
        const char* name;
        uint32_t seed;
        int n_oop, n_ip;
        uint8_t winner;
        int32_t pot, c_oop, c_ip;
        float rate, cap;
    } cases[] = {
        {"OOP wins", 11, 40, 30, 0, 150, 25, 75, 0.0f, 0.0f},
        {"IP wins with rake", 12, 200, 220, 1, 300, 100, 150, 0.05f, 3.0f},
        {"no OOP hands", 13, 0, 10, 1, 60, 10, 30, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Spot s = random_spot(c.seed, c.n_oop, c.n_ip, 10);
        std::vector<float> ov(s.oop.cards.size(), -1.0f), iv(s.ip.cards.size(), -1.0f);
        gto::compute_fold_values(s.hands(), c.winner, c.pot, {c.c_oop, c.c_ip}, c.rate, c.cap, s.oop.reach, s.ip.reach,
                                 ov, iv);
        const double d = double(c.pot - gto::terminal_rake(c.pot, c.rate, c.cap));
        // The winner gets the payout less what it put in, the other seat loses its contribution.
        // In the raked case 300 pays 297, so IP earns 297 − 150 = 147 while OOP loses 100. With no
        // OOP hands IP's sums are empty, and the −1 in its row must turn into 0.
        const double oop_pay = c.winner == 0 ? d - c.c_oop : -c.c_oop;
        const double ip_pay = c.winner == 1 ? d - c.c_ip : -c.c_ip;
        expect_near_rows(ov, brute_fold(s.oop, s.ip, oop_pay), std::string(c.name) + " OOP");
        expect_near_rows(iv, brute_fold(s.ip, s.oop, ip_pay), std::string(c.name) + " IP");
    }
}

// The fast fold (card sums through the holder table in sixteen chains, the AVX-512 row
// sixteen hands at a time) against the scalar list-order walk, bit for bit, over lengths
// around a block of 16; a table of another list is not used, and bad hands still panic.
TEST(TerminalFold, EveryCardSumWalkGivesTheSameBits) {
    // The destructor turns both switches off on each way out of the test, a failed ASSERT
    // included, so a forced path cannot leak into later tests.
    struct Switches {
        bool scalar, avx2_only;
        ~Switches() { gto::lanes::set_force_scalar(false), gto::lanes::set_force_avx2(false); }
        void set(bool sc, bool a2) { gto::lanes::set_force_scalar(sc), gto::lanes::set_force_avx2(a2); }
    } sw{false, false};
    // The sizes lie on both sides of 16 and of its multiples: one hand, one short of a block,
    // exactly one block, two blocks and one hand more, then long rows.
    for (auto [n_oop, n_ip] : {std::pair{1, 1}, {15, 17}, {16, 16}, {33, 47}, {180, 265}, {400, 300}}) {
        SCOPED_TRACE(testing::Message() << n_oop << " × " << n_ip);
        Spot s = random_spot(uint32_t(n_oop * 7 + n_ip), n_oop, n_ip, 10);
        // Order and holder table both describe IP's cards, because OOP's values are sums over IP's
        // reach.
        const std::vector<uint16_t> order = gto::card_sum_order(s.ip.cards);
        const gto::CardSumGather gather = gto::card_sum_gather(s.ip.cards);
        const std::size_t n = s.oop.cards.size();
        // The reference comes from the scalar path with no order given, that is, the walk in list
        // order. The other runs start from the same −1 fill and must end with the same bits.
        std::vector<float> want(n, -1.0f);
        sw.set(true, false);
        gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, s.ip.reach, -42.5f, want);
        // Three ways to sum: list order, the given order, and the order together with the holder
        // table. Each runs once with the AVX2 limit off and once with it on.
        const gto::CardSumOrder walks[] = {{}, {order}, {order, &gather}};
        for (bool avx2_only : {false, true})
            for (const gto::CardSumOrder& w : walks) {
                std::vector<float> got(n, -1.0f);
                sw.set(false, avx2_only);
                gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, s.ip.reach, -42.5f, got, w);
                EXPECT_TRUE(same_bits(got, want)) << "avx2 only " << avx2_only << ", gather " << (w.gather != nullptr);
            }
        // Compares the card sums themselves and not just the values made from them. The switches
        // still stand as the last walk left them, so the first call runs with the AVX2 limit and
        // the second one on the scalar path.
        const gto::CardSums a = gto::opponent_card_sums(s.ip.cards, s.ip.reach, {order, &gather});
        sw.set(true, false);
        const gto::CardSums b = gto::opponent_card_sums(s.ip.cards, s.ip.reach);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        sw.set(false, false);
    }
    Spot s = random_spot(5, 40, 40, 10);
    // Made from IP's list without its last hand, so it describes 39 hands where the kernel gets
    // 40. The call must still succeed and give the bits of a plain call, which it can do by
    // summing without the table.
    const gto::CardSumGather other = gto::card_sum_gather(std::vector<HandCards>(s.ip.cards.begin(), s.ip.cards.end() - 1));
    std::vector<float> want(40), got(40);
    gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, s.ip.reach, 3.0f, want);
    gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, s.ip.reach, 3.0f, got, {{}, &other});
    EXPECT_TRUE(same_bits(got, want));
    std::vector<HandCards> bad_cards = s.oop.cards;
    // Hand 37 of 40 lies past the two full blocks of 16, in the tail of the row. The bad index
    // below is in the last place, with 40 being one past IP's hands.
    bad_cards[37] = {Card(3), Card(52)};
    EXPECT_THROW(gto::fold_player_values(bad_cards, s.oop_same, s.ip.cards, s.ip.reach, 3.0f, got), norvik::Panic);
    EXPECT_THROW(gto::card_sum_gather(bad_cards), norvik::Panic);
    std::vector<uint16_t> bad_same = s.oop_same;
    bad_same[39] = 40;
    EXPECT_THROW(gto::fold_player_values(s.oop.cards, bad_same, s.ip.cards, s.ip.reach, 3.0f, got), norvik::Panic);
}

// A bad card byte or same-hand index panics wherever it sits in the row: in a full block of
// the row's check, in the last block that overlaps it, or in a row too short for a block.
TEST(TerminalFold, EveryBadEntryPanicsWhereverItSits) {
    // One hand, one short of a block, a full block, one hand more, and two blocks with a tail of
    // eight. In each row every position is spoiled in turn.
    for (int n : {1, 15, 16, 17, 40}) {
        Spot s = random_spot(uint32_t(90 + n), n, 30, 10);
        std::vector<float> out(static_cast<std::size_t>(n), 0.0f);
        for (int h = 0; h < n; ++h) {
            std::vector<HandCards> cards = s.oop.cards;
            // Fresh copies on each turn mean that a single entry is bad at a time. The bad byte
            // alternates between the first and second card and runs through 52, 53 and 54.
            cards[std::size_t(h)][h % 2] = Card(52 + h % 3);
            EXPECT_THROW(gto::fold_player_values(cards, s.oop_same, s.ip.cards, s.ip.reach, 1.0f, out), norvik::Panic)
                << n << " hands, bad card at " << h;
            std::vector<uint16_t> same = s.oop_same;
            // IP holds 30 hands, so valid indices end at 29 and the values used are 30 and 31. The
            // cards passed beside them are good, so the index alone must cause the panic.
            same[std::size_t(h)] = uint16_t(30 + h % 2);
            EXPECT_THROW(gto::fold_player_values(s.oop.cards, same, s.ip.cards, s.ip.reach, 1.0f, out), norvik::Panic)
                << n << " hands, bad same-hand index at " << h;
        }
    }
}

// Rows scanned once: a bad entry fails the scan, and the pass vouches for the scanned rows
// alone, so a bad copy elsewhere still panics in the kernel; with it the values keep their bits.
TEST(TerminalFold, RowsScannedOnceVouchOnlyForThemselves) {
    Spot s = random_spot(77, 40, 30, 10);
    // The scan takes the number of opponent hands as well, because an index in oop_same is valid
    // only below that count. The result is empty when an entry is bad.
    const auto checked = gto::CheckedHandRows::check(s.oop.cards, s.oop_same, s.ip.cards.size());
    ASSERT_TRUE(checked.has_value());
    // Finds the largest index in use. Given as the count, it leaves that entry one past the end:
    // with 40 and 30 hands IP repeats OOP hands 20 to 39 as 0 to 19, so top is 19, and a count of
    // 19 allows 0 to 18. A top of 0 would mean there is no such index to test.
    uint16_t top = 0;
    for (uint16_t j : s.oop_same)
        if (j != gto::kNoSameHand) top = std::max(top, j);
    ASSERT_GT(top, 0);
    EXPECT_FALSE(gto::CheckedHandRows::check(s.oop.cards, s.oop_same, top).has_value());  // an index past the rows
    std::vector<HandCards> bad_cards = s.oop.cards;
    bad_cards[17][1] = Card(52);
    EXPECT_FALSE(gto::CheckedHandRows::check(bad_cards, s.oop_same, s.ip.cards.size()).has_value());
    std::vector<uint16_t> bad_same = s.oop_same;
    bad_same[39] = 30;
    EXPECT_FALSE(gto::CheckedHandRows::check(s.oop.cards, bad_same, s.ip.cards.size()).has_value());

    std::vector<float> plain(40), vouched(40);
    gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, s.ip.reach, 3.0f, plain);
    // checked must outlive the calls, as they get a pointer into the optional. The values must be
    // those of the call that checks its rows itself.
    gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, s.ip.reach, 3.0f, vouched, {}, &*checked);
    EXPECT_TRUE(same_bits(plain, vouched));
    // The cards are another vector than the scanned one while the index is the scanned one; the
    // next call has it the other way round. Together they show that both rows must be the scanned
    // ones before the kernel may skip its check.
    EXPECT_THROW(gto::fold_player_values(bad_cards, s.oop_same, s.ip.cards, s.ip.reach, 3.0f, vouched, {}, &*checked),
                 norvik::Panic);
    EXPECT_THROW(gto::fold_player_values(s.oop.cards, bad_same, s.ip.cards, s.ip.reach, 3.0f, vouched, {}, &*checked),
                 norvik::Panic);
}

// The zero is compared exactly, so no rounding residue from taking blocked reach out of a total is
// allowed.
TEST(TerminalFold, HandBlockedByEveryOpponentHandGetsZero) {
    // AsAh against AsKs, AhQh and (its own copy) AsAh: every opponent hand with reach shares a card.
    Side oop{{{51, 50}, {47, 46}}, {0, 0}, {1, 1}};
    Side ip{{{51, 47}, {50, 42}, {50, 51}, {3, 7}}, {0, 0, 0, 0}, {0.3f, 0.7f, 0.9f, 0.0f}};
    std::vector<uint16_t> oop_same, ip_same;
    same_index(oop, ip, oop_same, ip_same);
    // IP's hand 2 holds the same two cards in the other order and must still be found as the copy
    // of AsAh.
    ASSERT_EQ(oop_same[0], 2);
    gto::TerminalHands hands{oop.cards, ip.cards, oop_same, ip_same};
    std::vector<float> ov(2), iv(4);
    // OOP wins 100 with 20 put in, so each unit of reach is worth 80. KsKh faces AhQh with 0.7 and
    // AsAh with 0.9, which makes 80 × 1.6 = 128.
    gto::compute_fold_values(hands, 0, 100, {20, 20}, 0.0f, 0.0f, oop.reach, ip.reach, ov, iv);
    EXPECT_EQ(ov[0], 0.0f);
    EXPECT_FLOAT_EQ(ov[1], 80.0f * (0.7f + 0.9f));  // KsKh is blocked only by AsKs
}

// A fold next to a showdown can be valued in the showdown's own pass. Three things must hold: the
// fold kernel alone agrees with the pairwise sums, the joined pass repeats its bits, and the
// showdown values do not change because a fold came along.
TEST(TerminalFold, BesideAShowdownTheCallsSweepGivesTheFoldValues) {
    // Some opponent hands without an entry carry reach, as on a suit-isomorphic tree.
    for (uint32_t seed : {31u, 32u}) {
        SCOPED_TRACE(seed);
        Spot s = random_spot(seed, 220, 260, 40);
        for (std::size_t o = 0; o < s.ip.cards.size(); o += 3)
            if (s.ip.strength[o] < 0) s.ip.reach[o] = 0.25f;
        // The list is assigned again before the plan is built, and that order has to stay: a plan
        // is good for the list objects as they were when it was made.
        s.table.ip = make_list(s.ip);
        const gto::ShowdownSweeps plans = gto::build_showdown_sweeps(s.table, s.oop.cards.size(), s.ip.cards.size());
        const std::size_t n = s.oop.cards.size();
        const float payoff = -35.0f;
        std::vector<float> alone(n, -1.0f), fused(n, -1.0f), sd_plain(n), sd_fused(n);
        gto::showdown_fold_values(s.table.ip, s.ip.cards, s.oop_same, s.ip.reach, {payoff, s.oop.cards, alone});
        expect_near_rows(alone, brute_fold(s.oop, s.ip, payoff), "fold beside the showdown");

        gto::ShowdownScratch scratch;
        const gto::ShowdownCoefficients k = gto::showdown_coefficients(120.0f, 35);
        gto::showdown_player_values(plans.oop, s.table.oop, s.table.ip, s.oop.cards, s.ip.cards, s.oop_same, s.ip.reach, k, sd_plain, scratch);
        // With three members given, the fold uses the reach of the showdown it stands beside. The
        // form further down adds a reach row and a summing order of its own.
        const gto::ShowdownFold fold{payoff, s.oop.cards, fused};
        gto::showdown_player_values(plans.oop, s.table.oop, s.table.ip, s.oop.cards, s.ip.cards, s.oop_same, s.ip.reach, k, sd_fused, scratch, &fold);
        EXPECT_TRUE(same_bits(fused, alone));
        EXPECT_TRUE(same_bits(sd_fused, sd_plain));

        // The opponent folded there: with a reach of its own, the fold kernel's values.
        std::vector<float> at_fold(s.ip.reach), own_alone(n, -1.0f), own_fused(n, -1.0f);
        // Scales every second hand, so the reach at the fold differs from the reach at the
        // showdown. A pass that used the showdown's row for the fold would miss the expected
        // values.
        for (std::size_t o = 0; o < at_fold.size(); o += 2) at_fold[o] *= 0.375f;
        const std::vector<uint16_t> order = gto::card_sum_order(s.ip.cards);
        gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, at_fold, 70.0f, own_alone, order);
        const gto::ShowdownFold own{70.0f, s.oop.cards, own_fused, at_fold, order};
        // One pass now works with two reach rows, one for the showdown and one for the fold. The
        // fold must match the stand-alone fold kernel with the same order, and the showdown must
        // still match the run without a fold.
        gto::showdown_player_values(plans.oop, s.table.oop, s.table.ip, s.oop.cards, s.ip.cards, s.oop_same, s.ip.reach, k, sd_fused, scratch, &own);
        EXPECT_TRUE(same_bits(own_fused, own_alone));
        EXPECT_TRUE(same_bits(sd_fused, sd_plain));
    }
}

// Several nodes on one runout are valued in one batch, and each lane must give the bits of a call
// for that node alone. Lanes differ in pot, contribution and reach, so values that crossed over
// between lanes would be seen.
TEST(TerminalBatch, ShowdownLanesEqualSingleNodeBitForBit) {
    Spot s = random_spot(21, 300, 260, 200);
    const int32_t pots[8] = {100, 250, 400, 37, 1000, 64, 90, 3};
    const int32_t contrib[8][2] = {{50, 50}, {100, 150}, {200, 200}, {10, 27}, {500, 480}, {32, 32}, {45, 40}, {1, 2}};
    std::mt19937 rng(5);
    // Per-lane reaches: the spot's reach scaled differently in every lane.
    std::vector<std::vector<float>> oop_r(8), ip_r(8);
    for (int l = 0; l < 8; ++l) {
        // The factors are 0, 0.3, 0.6, 0.9 and 1.2, so some hands drop out in one lane and stay in
        // another.
        for (float r : s.oop.reach) oop_r[l].push_back(r * float(rng() % 5) * 0.3f);
        for (float r : s.ip.reach) ip_r[l].push_back(r * float(rng() % 5) * 0.3f);
    }
    const std::size_t n_oop = s.oop.cards.size(), n_ip = s.ip.cards.size();
    for (std::size_t lanes = 1; lanes <= 8; ++lanes) {
        std::vector<float> ip_lanes(n_ip * lanes);
        std::vector<gto::ShowdownCoefficients> k(lanes);
        for (std::size_t l = 0; l < lanes; ++l) {
            // The batch kernel wants the lanes interleaved: the values of one hand lie side by
            // side. With 3 lanes, hand 5 of lane 2 is at 5 × 3 + 2 = 17. showdown_lanes_planned
            // lays its output out the other way, one whole row per lane.
            for (std::size_t o = 0; o < n_ip; ++o) ip_lanes[o * lanes + l] = ip_r[l][o];
            // Only OOP's values are computed in the batch, hence its contribution at index 0. Pot
            // 37 has a rake of 1.85, rounded to 2, and so pays 35.
            k[l] = gto::showdown_coefficients(gto::terminal_payout(pots[l], 0.05f, 3.0f), contrib[l][0]);
        }
        std::vector<float> val(n_oop * lanes, 0.0f);
        // The three work arrays hold one number per card and lane. They start at 9 instead of 0,
        // so the kernel must clear them itself.
        std::vector<double> a(52 * lanes, 9.0), b(52 * lanes, 9.0), c(52 * lanes, 9.0);
        gto::batch_showdown_values(lanes, s.table.oop, s.table.ip, ip_lanes, s.ip.cards, s.oop_same, k, val, a, b, c);
        for (std::size_t l = 0; l < lanes; ++l) {
            std::vector<float> ov(n_oop), iv(n_ip);
            gto::compute_showdown_values(s.table, s.hands(), pots[l], {contrib[l][0], contrib[l][1]}, 0.05f, 3.0f,
                                         oop_r[l], ip_r[l], ov, iv);
            // Leaves out the sentinels at both ends and so visits the hands that have an entry.
            // The batch kernel writes by entry, as the next test shows for an empty list, so the
            // other hands are not compared.
            for (std::size_t i = 1; i + 1 < s.table.oop.size(); ++i) {
                const std::size_t h = s.table.oop[i].hand;
                ASSERT_EQ(std::memcmp(&val[h * lanes + l], &ov[h], sizeof(float)), 0)
                    << "lanes " << lanes << " lane " << l << " hand " << h << ": " << val[h * lanes + l] << " vs "
                    << ov[h];
            }
        }
    }
}

// With no entry between the sentinels the values keep the 5 they started with. A caller of the
// batch kernel therefore has to set hands without an entry itself.
TEST(TerminalBatch, OnlySentinelsWritesNothing) {
    Spot s = random_spot(22, 20, 20, 10);
    std::vector<SdEntry> empty{{0, 0, 0}, {0xFFFF, 0, 0}};
    std::vector<float> reach(s.ip.cards.size() * 2, 1.0f), val(s.oop.cards.size() * 2, 5.0f);
    const std::vector<gto::ShowdownCoefficients> k(2, gto::showdown_coefficients(1.0f, 1));
    std::vector<double> a(104), b(104), c(104);
    gto::batch_showdown_values(2, empty, s.table.ip, reach, s.ip.cards, s.oop_same, k, val, a, b, c);
    EXPECT_TRUE(std::all_of(val.begin(), val.end(), [](float v) { return v == 5.0f; }));
}

// The fold version of the lane test: the same interleaved layout, with a payoff per lane between
// −150 and 149. Card sums start at 3, so leftovers from earlier use must not count.
TEST(TerminalBatch, FoldLanesEqualSingleNodeBitForBit) {
    Spot s = random_spot(23, 250, 310, 10);
    const std::size_t n_oop = s.oop.cards.size(), n_ip = s.ip.cards.size();
    std::mt19937 rng(6);
    for (std::size_t lanes : {1, 3, 8}) {
        std::vector<float> ip_lanes(n_ip * lanes), pay(lanes);
        std::vector<std::vector<float>> ip_r(lanes);
        for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t o = 0; o < n_ip; ++o) ip_r[l].push_back(s.ip.reach[o] * float(rng() % 4));
            for (std::size_t o = 0; o < n_ip; ++o) ip_lanes[o * lanes + l] = ip_r[l][o];
            pay[l] = float(int(rng() % 300) - 150);
        }
        std::vector<float> out(n_oop * lanes);
        std::vector<double> sums(52 * lanes, 3.0);
        gto::batch_fold_values(lanes, s.oop.cards, s.oop_same, s.ip.cards, ip_lanes, pay, out, sums);
        for (std::size_t l = 0; l < lanes; ++l) {
            std::vector<float> single(n_oop);
            gto::fold_player_values(s.oop.cards, s.oop_same, s.ip.cards, ip_r[l], pay[l], single);
            // All hands are compared here, as a fold has a value for hands without a showdown
            // entry too.
            for (std::size_t h = 0; h < n_oop; ++h)
                ASSERT_EQ(std::memcmp(&out[h * lanes + l], &single[h], sizeof(float)), 0)
                    << "lanes " << lanes << " lane " << l << " hand " << h;
        }
    }
}

// Wrong sizes and values must panic before they can lead to a read outside the rows: a reach row
// one short, a winner other than 0 or 1, a list without its sentinels, an index past the hands,
// and too many lanes.
TEST(TerminalInvariants, BrokenInputsPanic) {
    Spot s = random_spot(24, 10, 10, 5);
    std::vector<float> ov(10), iv(10), short_reach(9);
    EXPECT_THROW(gto::compute_fold_values(s.hands(), 0, 10, {1, 1}, 0, 0, short_reach, s.ip.reach, ov, iv), norvik::Panic);
    EXPECT_THROW(gto::compute_fold_values(s.hands(), 2, 10, {1, 1}, 0, 0, s.oop.reach, s.ip.reach, ov, iv), norvik::Panic);
    ShowdownTable broken{{}, s.table.ip};
    EXPECT_THROW(gto::compute_showdown_values(broken, s.hands(), 10, {1, 1}, 0, 0, s.oop.reach, s.ip.reach, ov, iv),
                 norvik::Panic);
    std::vector<uint16_t> bad_same = s.oop_same;
    bad_same[0] = 500;
    gto::TerminalHands bad{s.oop.cards, s.ip.cards, bad_same, s.ip_same};
    EXPECT_THROW(gto::compute_fold_values(bad, 0, 10, {1, 1}, 0, 0, s.oop.reach, s.ip.reach, ov, iv), norvik::Panic);
    // The arrays are sized correctly for nine lanes of ten hands, so the lane count is the one
    // thing left to refuse.
    std::vector<double> sums(52 * 9);
    std::vector<float> reach9(90), out9(90), k9(9);
    EXPECT_THROW(gto::batch_fold_values(9, s.oop.cards, s.oop_same, s.ip.cards, reach9, k9, out9, sums), norvik::Panic);
}

// ---------------------------------------------------------------------------------------
// Lane helpers: the AVX2 bodies against their scalar twins, bit for bit, over every tail
// length, with entries past the row left untouched.

namespace {

// About one value in twenty is +0, one −0 and one NaN; the others lie within about ±12.9. The
// special values are frequent enough to reach both the vector part and the tail of a row.
std::vector<float> lane_data(std::mt19937& rng, std::size_t n) {
    std::vector<float> v(n);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float& x : v) {
        const uint32_t k = rng() % 20;
        x = k == 0 ? 0.0f : k == 1 ? -0.0f : k == 2 ? nan : (float(int(rng() % 20001) - 10000) / 777.0f);
    }
    return v;
}

}  // namespace

// The AVX2 bodies, and the AVX-512 ones where an op has them, against the scalar twins.
TEST(Lanes, Avx2MatchesScalarTwins) {
    // The AVX2 bodies are called directly, past the dispatcher, so a processor without them would
    // stop at an illegal instruction.
    if (!gto::lanes::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    namespace L = gto::lanes;
    // Each op mutates `x` (and may read y, z, w); both paths start from the same data.
    struct Op {
        const char* name;
        void (*scalar)(float*, const float*, const float*, const float*, std::size_t);
        void (*avx2)(float*, const float*, const float*, const float*, std::size_t);
        void (*avx512)(float*, const float*, const float*, const float*, std::size_t) = nullptr;
    };
    const Op ops[] = {
        {"mul_into", [](float* x, const float* y, const float*, const float*, std::size_t n) { L::mul_into_scalar(x, y, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::mul_into_avx2(x, y, n); }},
        {"product", [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::product_scalar(x, y, z, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::product_avx2(x, y, z, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::product_avx512(x, y, z, n); }},
        {"scale", [](float* x, const float*, const float*, const float*, std::size_t n) { L::scale_scalar(x, 0.37f, n); },
         [](float* x, const float*, const float*, const float*, std::size_t n) { L::scale_avx2(x, 0.37f, n); }},
        {"scaled_copy", [](float* x, const float* y, const float*, const float*, std::size_t n) { L::scaled_copy_scalar(x, y, -0.61f, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::scaled_copy_avx2(x, y, -0.61f, n); }},
        {"add_into", [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_into_scalar(x, y, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_into_avx2(x, y, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_into_avx512(x, y, n); }},
        {"add_product",
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::add_product_scalar(x, y, z, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::add_product_avx2(x, y, z, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::add_product_avx512(x, y, z, n); }},
        {"add_scaled",
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_scaled_scalar(x, y, -1.3f, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_scaled_avx2(x, y, -1.3f, n); }},
        {"dcfr",
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::dcfr_scalar(x, y, z, 0.9f, 0.5f, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::dcfr_avx2(x, y, z, 0.9f, 0.5f, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::dcfr_avx512(x, y, z, 0.9f, 0.5f, n); }},
        {"dcfr_plus",
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::dcfr_plus_scalar(x, y, z, 0.7f, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::dcfr_plus_avx2(x, y, z, 0.7f, n); }},
        {"cfr_plus",
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::cfr_plus_scalar(x, y, z, n); },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) { L::cfr_plus_avx2(x, y, z, n); }},
        {"decay_add_product",
         [](float* x, const float* y, const float* z, const float*, std::size_t n) {
             L::decay_add_product_scalar(x, y, z, 0.95f, n);
         },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) {
             L::decay_add_product_avx2(x, y, z, 0.95f, n);
         },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) {
             L::decay_add_product_avx512(x, y, z, 0.95f, n);
         }},
        {"max_into", [](float* x, const float* y, const float*, const float*, std::size_t n) { L::max_into_scalar(x, y, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::max_into_avx2(x, y, n); }},
        // Infinities of both signs among the NaNs and zeros the data already holds.
        {"zero_non_finite",
         [](float* x, const float*, const float*, const float*, std::size_t n) {
             // Puts +∞ at 0, −∞ at 5, +∞ at 10 and so on. Both lambdas do the same to their own
             // copy, and only below n, so the guard entries stay as they were.
             for (std::size_t i = 0; i < n; i += 5) x[i] = (i % 2 ? -1.0f : 1.0f) * std::numeric_limits<float>::infinity();
             L::zero_non_finite_scalar(x, n);
         },
         [](float* x, const float*, const float*, const float*, std::size_t n) {
             for (std::size_t i = 0; i < n; i += 5) x[i] = (i % 2 ? -1.0f : 1.0f) * std::numeric_limits<float>::infinity();
             L::zero_non_finite_avx2(x, n);
         }},
        {"add_positive",
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_positive_scalar(x, y, n); },
         [](float* x, const float* y, const float*, const float*, std::size_t n) { L::add_positive_avx2(x, y, n); }},
        {"normalize_positive",
         [](float* x, const float* y, const float* z, const float*, std::size_t n) {
             L::normalize_positive_scalar(x, y, z, 0.25f, n);
         },
         [](float* x, const float* y, const float* z, const float*, std::size_t n) {
             L::normalize_positive_avx2(x, y, z, 0.25f, n);
         }},
    };
    std::mt19937 rng(99);
    for (const Op& op : ops) {
        // Lengths from 0 to 41 include the empty row and every remainder for blocks of 8 and of
        // 16, with and without full blocks before it.
        for (std::size_t n = 0; n <= 41; ++n) {
            // The nine spare entries hold ordinary data and are compared with the original
            // afterwards. Equality of the two results would not be enough, as both bodies could
            // write too far in the same way.
            const std::size_t cap = n + 9;  // guard entries behind the row
            const std::vector<float> x0 = lane_data(rng, cap), y = lane_data(rng, cap), z = lane_data(rng, cap),
                                     w = lane_data(rng, cap);
            // Each body gets its own copy because the operations change x in place.
            std::vector<float> xs = x0, xv = x0, xd = x0;
            op.scalar(xs.data(), y.data(), z.data(), w.data(), n);
            op.avx2(xv.data(), y.data(), z.data(), w.data(), n);
            ASSERT_TRUE(same_bits(xs, xv)) << op.name << " n=" << n;
            ASSERT_EQ(std::memcmp(xv.data() + n, x0.data() + n, 9 * sizeof(float)), 0) << op.name << " wrote past n=" << n;
            if (op.avx512 && L::avx512_available()) {
                op.avx512(xd.data(), y.data(), z.data(), w.data(), n);
                ASSERT_TRUE(same_bits(xs, xd)) << op.name << " (AVX-512) n=" << n;
                ASSERT_EQ(std::memcmp(xd.data() + n, x0.data() + n, 9 * sizeof(float)), 0)
                    << op.name << " (AVX-512) wrote past n=" << n;
            }
        }
    }
}

// A node's update in one pass gives the bits of its three steps done action by action:
// the values by add_product from +0, the regrets by dcfr, the sums by decay_add_product.
// NaNs and zeros of both signs among the data; widths with and without a tail.
TEST(Lanes, OnePassNodeUpdateEqualsItsThreeSteps) {
    namespace L = gto::lanes;
    std::mt19937 rng(7);
    const float pos = 0.9f, neg = 0.5f, w = 0.95f;
    for (const std::size_t n : {2, 3, 5})
        for (const std::size_t hp : {1, 7, 8, 9, 16, 23, 33})
            for (const bool sums : {false, true}) {
                SCOPED_TRACE(testing::Message() << n << " actions, " << hp << " hands, sums " << sums);
                const std::size_t guard = 9, len = n * hp;
                // Strategy, regrets and sums hold one row of hp hands per action, so action a
                // starts at a * hp. Child values come as separate rows behind an array of
                // pointers, and q and v have one entry per hand.
                const std::vector<float> sigma = lane_data(rng, len), q = lane_data(rng, hp);
                const std::vector<float> r0 = lane_data(rng, len + guard), s0 = lane_data(rng, len + guard);
                std::vector<std::vector<float>> child;
                std::vector<const float*> c;
                for (std::size_t a = 0; a < n; ++a) child.push_back(lane_data(rng, hp));
                for (const auto& row : child) c.push_back(row.data());

                std::vector<float> v_want(hp + guard, 0.0f), r_want = r0, s_want = s0;
                // The values of all actions must be finished before the first regret is touched,
                // since each regret step reads the full node value. A one-pass version has to keep
                // that order for each hand.
                for (std::size_t a = 0; a < n; ++a) L::add_product_scalar(v_want.data(), sigma.data() + a * hp, c[a], hp);
                for (std::size_t a = 0; a < n; ++a) L::dcfr_scalar(r_want.data() + a * hp, c[a], v_want.data(), pos, neg, hp);
                // Without sums s_want stays equal to the start data, so the kernel, which then
                // gets a null pointer, must leave s alone.
                if (sums)
                    for (std::size_t a = 0; a < n; ++a)
                        L::decay_add_product_scalar(s_want.data() + a * hp, q.data(), sigma.data() + a * hp, w, hp);

                for (const bool avx2 : {false, true}) {
                    if (avx2 && !L::avx2_available()) continue;
                    // The row starts at 3, so the kernel must set the values and not add to them.
                    // The guard part is put back to 0 on the next line to match v_want, which
                    // makes the comparison cover writes past the row as well.
                    std::vector<float> v(hp + guard, 3.0f), r = r0, s = s0;
                    std::fill(v.begin() + std::ptrdiff_t(hp), v.end(), 0.0f);
                    (avx2 ? L::dcfr_node_avx2 : L::dcfr_node_scalar)(sigma.data(), c.data(), r.data(),
                                                                     sums ? s.data() : nullptr, q.data(), v.data(), hp,
                                                                     n, pos, neg, w);
                    EXPECT_TRUE(same_bits(v, v_want)) << "values, AVX2 " << avx2;
                    EXPECT_TRUE(same_bits(r, r_want)) << "regrets, AVX2 " << avx2;
                    EXPECT_TRUE(same_bits(s, s_want)) << "sums, AVX2 " << avx2;
                }
            }
}

// Zeros of both signs count, a NaN or anything else does not, wherever it sits (the tail
// included); entries past n are never read as part of the row.
TEST(Lanes, AllZeroAgreesWithItsScalarTwin) {
    if (!gto::lanes::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // at runs up to n, and at == n means that no odd value is placed, so each length is also tried
    // as a row of plain zeros, the empty row among them.
    for (std::size_t n = 0; n <= 19; ++n)
        for (float odd : {0.0f, -0.0f, nan, 1e-30f, -2.0f})
            for (std::size_t at = 0; at <= n; ++at) {
                std::vector<float> x(n + 8, 0.0f);
                // A body that read past the row would meet a 5 and call a row of zeros non-zero.
                for (std::size_t i = n; i < x.size(); ++i) x[i] = 5.0f;  // past the row
                if (at < n) x[at] = odd;
                // −0 == 0 holds and NaN == 0 does not, so this comparison gives the rule for each
                // odd value. Even 1e-30 counts as non-zero.
                const bool want = at == n || odd == 0.0f;
                ASSERT_EQ(gto::lanes::all_zero_scalar(x.data(), n), want) << n << " " << at;
                ASSERT_EQ(gto::lanes::all_zero_avx2(x.data(), n), want) << n << " " << at << " " << odd;
            }
}

// The public functions choose a body at run time. With the switch on the scalar one must be taken,
// and with it off the choice depends on the processor alone.
TEST(Lanes, DispatchFollowsTheScalarSwitch) {
    std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, b(10, 0.5f);
    gto::lanes::set_force_scalar(true);
    EXPECT_FALSE(gto::lanes::use_avx2());
    std::vector<float> s = a;
    gto::lanes::mul_into(s.data(), b.data(), s.size());
    gto::lanes::set_force_scalar(false);
    EXPECT_EQ(gto::lanes::use_avx2(), gto::lanes::avx2_available());
    std::vector<float> v = a;
    gto::lanes::mul_into(v.data(), b.data(), v.size());
    EXPECT_TRUE(same_bits(s, v));
    // The comparison above shows just that the two paths agree; this one ties them to a known
    // result, 10 × 0.5 = 5.
    EXPECT_EQ(s[9], 5.0f);
}

TEST(Lanes, NanAndSignedZeroRules) {
    // Regret matching counts a NaN regret as 0 and a zero sum plays uniformly.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One action's regrets for four hands. Only the 2 adds to its sum, because NaN, −1 and 0 count
    // as nothing.
    std::vector<float> r{nan, -1.0f, 2.0f, 0.0f}, sum(4, 0.0f), out(4);
    gto::lanes::add_positive(sum.data(), r.data(), 4);
    EXPECT_EQ(sum, (std::vector<float>{0.0f, 0.0f, 2.0f, 0.0f}));
    // The third hand gets 2 / 2 = 1. The sums of the other three are 0, so they get the uniform
    // share passed in, 0.5, as for two actions.
    gto::lanes::normalize_positive(out.data(), r.data(), sum.data(), 0.5f, 4);
    EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 1.0f, 0.5f}));
    // A regret of exactly 0 takes the negative discount.
    std::vector<float> reg{0.0f, 1.0f, -1.0f}, c{0.0f, 0.0f, 0.0f}, v{0.0f, 0.0f, 0.0f};
    // Child and node values are 0, so the discount alone acts: 1 × 0.5 = 0.5 for the positive
    // regret and −1 × 0.25 = −0.25 for the negative one.
    gto::lanes::dcfr(reg.data(), c.data(), v.data(), 0.5f, 0.25f, 3);
    EXPECT_EQ(reg, (std::vector<float>{0.0f, 0.5f, -0.25f}));
}
