// Planned showdown sweeps against the plain list sweeps (bit for bit) and against an
// O(n²) pairwise reference, on random lists with ties, unranked entries, shared hands,
// hands that meet the board and empty lists.
#include "gto-engine/src/cfr/showdown.h"
#include "gto-engine/src/cfr/lanes.h"
#include "gto-engine/src/cfr/terminal.h"
#include "tests/gto-engine/terminal_reference.h"

#include "common/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Both seats, their cross index and the lists derived from them. oop_same[j] is the index in ip of
// the hand with the same two cards as OOP hand j, or kNoSameHand, and ip_same is the mirror. A
// strength or card changed after random_spot leaves the table, and for a card the index too, stale
// until rebuilt.
struct Spot {
    Side oop, ip;
    std::vector<uint16_t> oop_same, ip_same;
    ShowdownTable table;
    gto::TerminalHands hands() const { return {oop.cards, ip.cards, oop_same, ip_same}; }
};

// Deals both hand lists from one shuffled deck of the 1326 card pairs, so a list of up to 1326
// hands holds no hand twice. The steps depend on each other: cards first, then the same-hand
// index, then the strengths copied across that index, and the sorted lists last.
Spot random_spot(uint32_t seed, int n_oop, int n_ip, int levels, int dead_percent) {
    std::mt19937 rng(seed);
    std::vector<HandCards> all;
    for (int a = 0; a < 52; ++a)
        for (int b = a + 1; b < 52; ++b) all.push_back({Card(a), Card(b)});
    std::shuffle(all.begin(), all.end(), rng);
    // Adds n hands from the shuffled pairs, starting at offset and wrapping at the end. Reach is 0
    // for about one hand in nine and scaled by a thousandth for about half of the rest; sums of
    // such mixed sizes round differently when the order of additions changes, which the bit
    // comparisons then show.
    auto fill = [&](Side& s, int n, int offset) {
        for (int i = 0; i < n; ++i) {
            HandCards c = all[(offset + i) % all.size()];
            // A hand in both lists may thus come as (a, b) in one and (b, a) in the other, so the
            // same-hand index has to match the pair whatever its order.
            if (rng() % 2) std::swap(c[0], c[1]);
            // The draw is 0 to 99, so 0 percent gives no dead hand and 100 percent makes the whole
            // list dead. Strength -1 is what make_list reads as "no entry".
            const bool dead = int(rng() % 100) < dead_percent;
            s.cards.push_back(c);
            s.strength.push_back(dead ? -1 : int(rng() % levels));  // level 0: unranked
            // Dead hands keep some reach too: in an iso tree they can.
            s.reach.push_back(rng() % 9 == 0 ? 0.0f : float(rng() % 100000) / 99991.0f * (rng() % 2 ? 1e-3f : 1.0f));
        }
    };
    Spot s;
    fill(s.oop, n_oop, 0);
    // Starting a third of the way into OOP's hands makes the lists overlap. With 283 and 324 hands
    // the offset is 94, so OOP hands 94 to 282 reappear as IP hands 0 to 188. With one hand each
    // the offset is 0 and both seats hold the same hand.
    fill(s.ip, n_ip, n_oop / 3);
    std::vector<gto::WeightedCombo> a, b;
    for (auto& c : s.oop.cards) a.push_back({1.0f, c[0], c[1]});
    for (auto& c : s.ip.cards) b.push_back({1.0f, c[0], c[1]});
    gto::build_same_hand_index(a, b, s.oop_same, s.ip_same);
    // A hand in both lists must rank the same for both seats, so IP's copy takes OOP's strength,
    // -1 included. This has to come before make_list, which sorts by strength and leaves the
    // negative ones out.
    for (std::size_t j = 0; j < s.oop.cards.size(); ++j)
        if (s.oop_same[j] != gto::kNoSameHand) s.ip.strength[s.oop_same[j]] = s.oop.strength[j];
    s.table.oop = make_list(s.oop);
    s.table.ip = make_list(s.ip);
    return s;
}

// Compares the stored bits instead of using ==, so +0 and -0 count as different and a NaN equals a
// NaN of the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Input of random_spot for one named case. levels must be at least 1, as strengths are drawn
// modulo it, and dead_percent applies to both seats.
struct Case {
    const char* name;
    uint32_t seed;
    int n_oop, n_ip, levels, dead_percent;
};

// The edges come from the numbers: levels 1 gives every hand strength 0, so "all equal" is one big
// tie; 100 percent dead leaves both lists with nothing but their two sentinels; 1326 hands a side
// is the full deck of pairs, where each hand has its twin opposite.
const Case kCases[] = {
    {"typical", 1, 283, 324, 2000, 15},
    {"many ties", 2, 200, 180, 4, 10},
    {"all equal", 3, 60, 70, 1, 0},
    {"one hand each", 4, 1, 1, 3, 0},
    {"every OOP hand dead", 5, 40, 50, 50, 100},
    {"no IP hands", 6, 30, 0, 20, 10},
    {"full lists", 7, 1326, 1326, 7000, 5},
};

// The planned and the plain sweep must agree in every bit for both seats. Only OOP's row also goes
// against the pairwise sums, so IP's row rests here on its equality with the plain sweep.
TEST(SweepPlan, EqualsPlainSweepsBitForBitAndTheReference) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Spot s = random_spot(c.seed, c.n_oop, c.n_ip, c.levels, c.dead_percent);
        // A plan belongs to the very list objects it was built from, as the refusal tests below
        // show. So s.table must be final before this call and must be the table passed to the
        // kernels afterwards.
        const gto::ShowdownSweeps plans = gto::build_showdown_sweeps(s.table, s.oop.cards.size(), s.ip.cards.size());
        const std::size_t no = s.oop.cards.size(), ni = s.ip.cards.size();
        const struct {
            int32_t pot, c_oop, c_ip;
            float rate, cap;
        } pots[] = {{100, 50, 50, 0.0f, 0.0f}, {331, 200, 131, 0.0f, 0.0f}, {30, 15, 15, 0.0f, 0.0f}};
        for (const auto& p : pots) {
            // The two sets of rows start at 7 and -7, so a hand that both kernels left unwritten
            // would differ and fail. Hands without an entry therefore have to be written as well,
            // and the reference wants 0 for them.
            std::vector<float> po(no, 7.0f), pi(ni, 7.0f), qo(no, -7.0f), qi(ni, -7.0f);
            gto::ShowdownScratch scratch;
            gto::compute_showdown_values(s.table, s.hands(), p.pot, {p.c_oop, p.c_ip}, 0.05f, 3.0f, s.oop.reach,
                                         s.ip.reach, po, pi, scratch);
            gto::compute_showdown_values(s.table, &plans, s.hands(), p.pot, {p.c_oop, p.c_ip}, 0.05f, 3.0f,
                                         s.oop.reach, s.ip.reach, qo, qi, scratch);
            for (std::size_t h = 0; h < no; ++h) ASSERT_TRUE(same_bits(po[h], qo[h])) << "OOP hand " << h;
            for (std::size_t h = 0; h < ni; ++h) ASSERT_TRUE(same_bits(pi[h], qi[h])) << "IP hand " << h;

            // For pot 30 the 5% rake is 1.5, rounded to 2, so d is 28. With 15 put in, a win is
            // worth 28 − 15 = 13 per unit of reach, a tie 14 − 15 = −1 and a loss −15.
            const double d = gto::terminal_payout(p.pot, 0.05f, 3.0f);
            const std::vector<double> want = brute_showdown(s.oop, s.ip, d, p.c_oop);
            double scale = 1.0;
            // Float error grows with the values, so the tolerance follows the largest expected
            // value. The floor of 1 keeps it above zero for a row of zeros.
            for (double w : want) scale = std::max(scale, std::abs(w));
            for (std::size_t h = 0; h < no; ++h) ASSERT_NEAR(qo[h], want[h], 1e-5 * scale) << "OOP hand " << h;
        }
    }
}

// Calls the one-seat kernels directly, for IP as the valued seat, with a payout of 97 and 40 put
// in. The planned row starts at 3, so a hand it failed to write would stand out against the list
// kernel's row.
TEST(SweepPlan, PlayerKernelMatchesListKernel) {
    Spot s = random_spot(11, 150, 170, 30, 10);
    const gto::ShowdownSweeps plans = gto::build_showdown_sweeps(s.table, s.oop.cards.size(), s.ip.cards.size());
    const gto::ShowdownCoefficients k = gto::showdown_coefficients(97.0f, 40);
    gto::ShowdownScratch scratch;
    std::vector<float> a(s.ip.cards.size()), b(s.ip.cards.size(), 3.0f);
    gto::showdown_player_values(s.table.ip, s.table.oop, s.oop.cards, s.ip_same, s.oop.reach, k, a, scratch);
    gto::showdown_player_values(plans.ip, s.table.ip, s.table.oop, s.ip.cards, s.oop.cards, s.ip_same, s.oop.reach, k, b, scratch);
    for (std::size_t h = 0; h < a.size(); ++h) ASSERT_TRUE(same_bits(a[h], b[h])) << "IP hand " << h;
}

// Up to eight showdowns of one runout through one pass over its plan: every lane equals the
// one-lane planned kernel bit for bit, on both paths, and each lane's compatible reach gives
// the values of a fold beside that showdown exactly as the fold-beside kernel does.
TEST(SweepPlan, LanesEqualTheOneLaneKernelAndTheFoldBesideKernel) {
    // From one lane to the full eight; 0 and 9 lanes are refused, as LanesRefuseBadInput checks.
    const std::size_t lane_counts[] = {1, 3, 4, 5, 7, 8};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Spot s = random_spot(c.seed, c.n_oop, c.n_ip, c.levels, c.dead_percent);
        const gto::ShowdownSweeps plans = gto::build_showdown_sweeps(s.table, s.oop.cards.size(), s.ip.cards.size());
        // Each seat takes a turn as the valued one. Plan, lists, cards and same-hand index must
        // switch together: own_same indexes the opponent's hands, so a mix of seats would look up
        // the wrong reach.
        for (const bool oop : {true, false}) {
            const gto::SdSweepPlan& plan = oop ? plans.oop : plans.ip;
            const auto& own = oop ? s.table.oop : s.table.ip;
            const auto& opp = oop ? s.table.ip : s.table.oop;
            const Side& own_side = oop ? s.oop : s.ip;
            const Side& opp_side = oop ? s.ip : s.oop;
            const std::vector<uint16_t>& own_same = oop ? s.oop_same : s.ip_same;
            const std::size_t hp = own_side.cards.size(), hq = opp_side.cards.size();
            // Eight different reach rows: lane j scales, zeroes or keeps the hands by turns.
            std::vector<std::vector<float>> lane_reach(gto::kPlanLanes, opp_side.reach);
            // In lane 0, hand 0 is zeroed, hand 3 is scaled by 2/3 and hand 1 is kept. The pattern
            // shifts with j, so a kernel that read a neighbour lane's row would give other values.
            for (std::size_t j = 0; j < gto::kPlanLanes; ++j)
                for (std::size_t h = 0; h < hq; ++h)
                    if ((h + j) % 5 == 0) lane_reach[j][h] = 0.0f;
                    else if ((h * 7 + j) % 3 == 0) lane_reach[j][h] *= float(j + 2) / 3.0f;
            // The same rows with no reach on the opponent's hands without an entry, as the
            // solve's walks leave them: the kernels then skip their terms.
            std::vector<std::vector<float>> unlisted_zero = lane_reach;
            bool unlisted_reach = false;
            // The comma matters: the old reach is noted before it is cleared. The check after the
            // loop then proves that the first set of rows really had reach on unlisted hands;
            // without it both sets could be equal and one branch would go untested.
            for (auto& row : unlisted_zero)
                for (uint16_t u : plan.unlisted) unlisted_reach |= row[u] != 0.0f, row[u] = 0.0f;
            ASSERT_TRUE(unlisted_reach || plan.unlisted.empty());
            // Each set of rows on AVX-512 (where the processor has it), AVX2 and scalar, through
            // one scratch: rows left by a chunk whose unlisted hands had reach must not reach
            // the next one's values or sums.
            gto::ShowdownScratch scratch;
            for (const auto* reach_rows : {&lane_reach, &unlisted_zero})
            for (const int path : {0, 1, 2}) {
                const std::vector<std::vector<float>>& reach = *reach_rows;
                const bool scalar = path == 2;
                // Both switches are set anew on each turn, so a choice from the turn before cannot
                // carry over: path 0 leaves both off, path 1 forces AVX2 and path 2 forces scalar.
                gto::lanes::set_force_avx2(path == 1);
                gto::lanes::set_force_scalar(scalar);
                for (std::size_t lanes : lane_counts) {
                    SCOPED_TRACE(testing::Message() << (oop ? "OOP" : "IP") << " path " << path << " lanes " << lanes);
                    std::vector<const float*> rows;
                    std::vector<gto::ShowdownCoefficients> k;
                    for (std::size_t j = 0; j < lanes; ++j) {
                        rows.push_back(reach[j].data());
                        // Payout and contribution differ by lane, from 90 and 20 in lane 0 to 349
                        // and 97 in lane 7, so coefficients applied to the wrong lane would show.
                        k.push_back(gto::showdown_coefficients(float(90 + 37 * j), int32_t(20 + 11 * j)));
                    }
                    // Lane after lane: hand h of lane j is at j * hp + h. With 283 hands, hand 5
                    // of lane 2 is at 571.
                    std::vector<float> out(hp * lanes, 5.0f);
                    std::vector<gto::CardSums> sums(lanes);
                    gto::showdown_lanes_planned(plan, own, opp, opp_side.cards, own_same, rows, k, out, scratch, sums);
                    for (std::size_t j = 0; j < lanes; ++j) {
                        std::vector<float> want(hp), fold_want(hp, 9.0f), fold_got(hp, -9.0f);
                        gto::showdown_player_values(plan, own, opp, own_side.cards, opp_side.cards, own_same,
                                                    reach[j], k[j], want, scratch);
                        for (std::size_t h = 0; h < hp; ++h)
                            ASSERT_TRUE(same_bits(want[h], out[j * hp + h])) << "lane " << j << " hand " << h;
                        const float payoff = -float(13 + j);
                        // The fold kernel on the scalar path, against each path of the lane kernel.
                        gto::lanes::set_force_scalar(true);
                        gto::showdown_fold_values(opp, opp_side.cards, own_same, reach[j],
                                                  gto::ShowdownFold{payoff, own_side.cards, fold_want});
                        // Goes back to this turn's path, not simply to false: the next lane's
                        // one-lane kernel must run on the same path as the lane kernel it is
                        // compared with.
                        gto::lanes::set_force_scalar(scalar);
                        gto::fold_values_from_sums(own_side.cards, own_same, reach[j], sums[j], payoff, fold_got);
                        for (std::size_t h = 0; h < hp; ++h)
                            ASSERT_TRUE(same_bits(fold_want[h], fold_got[h])) << "fold lane " << j << " hand " << h;
                    }
                    // The folds valued in the own pass, on some lanes: the showdown values stay
                    // as they were, and each fold row is the fold kernel's, own hands without
                    // an entry included.
                    gto::LaneFoldRows folds;
                    // Picks a subset of lanes that changes with the count. One lane gives an empty
                    // mask, a request that asks for no fold; three lanes give lanes 0 and 2 with
                    // payoffs 31 and 29. Odd lanes get negative payoffs, so both signs occur.
                    for (std::size_t j = 0; j < lanes; ++j)
                        if ((j + lanes) % 3 != 1) folds.lanes |= 1u << j, folds.payoff[j] = float(j % 2 ? -7 : 31) - j;
                    std::vector<float> fold_rows(hp * lanes, 3.0f), out2(hp * lanes, 4.0f);
                    folds.own_cards = own_side.cards;
                    folds.out = fold_rows;
                    // The same rows and coefficients as before, now with folds and without card
                    // sums. out2 started from another fill than out, so their equality also shows
                    // that the pass wrote each value itself.
                    gto::showdown_lanes_planned(plan, own, opp, opp_side.cards, own_same, rows, k, out2, scratch, {},
                                                nullptr, &folds);
                    for (std::size_t x = 0; x < out.size(); ++x) ASSERT_TRUE(same_bits(out[x], out2[x])) << x;
                    for (std::size_t j = 0; j < lanes; ++j) {
                        if (!(folds.lanes >> j & 1)) continue;
                        std::vector<float> fold_want(hp, 9.0f);
                        gto::lanes::set_force_scalar(true);
                        gto::showdown_fold_values(opp, opp_side.cards, own_same, reach[j],
                                                  gto::ShowdownFold{folds.payoff[j], own_side.cards, fold_want});
                        gto::lanes::set_force_scalar(scalar);
                        for (std::size_t h = 0; h < hp; ++h)
                            ASSERT_TRUE(same_bits(fold_want[h], fold_rows[j * hp + h]))
                                << "own-pass fold lane " << j << " hand " << h;
                    }
                }
            }
            gto::lanes::set_force_scalar(false);
            gto::lanes::set_force_avx2(false);
        }
    }
}

// The first call is valid, which shows that the shared arguments are good; the calls after it then
// break the input in different places. OOP has 40 hands and IP 50, so the two counts cannot be
// confused.
TEST(SweepPlan, LanesRefuseBadInput) {
    const Spot s = random_spot(14, 40, 50, 10, 10);
    const gto::ShowdownSweeps plans = gto::build_showdown_sweeps(s.table, s.oop.cards.size(), s.ip.cards.size());
    const float* row = s.ip.reach.data();
    const std::vector<const float*> one{row}, nine(9, row);
    const std::vector<gto::ShowdownCoefficients> k1(1, gto::showdown_coefficients(10.0f, 1)), k9(9, k1[0]);
    std::vector<float> out(40), short_out(39);
    std::vector<gto::CardSums> sums(1), two_sums(2);
    gto::ShowdownScratch scratch;
    // own is taken by reference on purpose: the plan accepts the list object it was built from,
    // and a copy made for the call would be refused even when its entries are equal.
    const auto call = [&](const std::vector<SdEntry>& own, std::span<const float* const> rows,
                          std::span<const gto::ShowdownCoefficients> k, std::span<float> o,
                          std::span<const uint16_t> same, std::span<gto::CardSums> fold = {}) {
        gto::showdown_lanes_planned(plans.oop, own, s.table.ip, s.ip.cards, same, rows, k, o, scratch, fold);
    };
    EXPECT_NO_THROW(call(s.table.oop, one, k1, out, s.oop_same, sums));
    EXPECT_THROW(call(s.table.oop, {}, {}, out, s.oop_same), norvik::Panic);   // no lane
    EXPECT_THROW(call(s.table.oop, nine, k9, out, s.oop_same), norvik::Panic);  // nine lanes
    EXPECT_THROW(call(s.table.oop, one, k9, out, s.oop_same), norvik::Panic);   // coefficients
    EXPECT_THROW(call(s.table.oop, one, k1, short_out, s.oop_same), norvik::Panic);
    EXPECT_THROW(call(s.table.oop, one, k1, out, s.oop_same, two_sums), norvik::Panic);
    // The fold beside: own cards that are short or hold a bad byte.
    const std::vector<HandCards> short_cards(s.oop.cards.begin(), s.oop.cards.begin() + 39);
    EXPECT_THROW(gto::fold_values_from_sums(short_cards, s.oop_same, s.ip.reach, sums[0], 1.0f, out), norvik::Panic);
    std::vector<HandCards> bad_cards = s.oop.cards;
    bad_cards[3] = {2, 52};
    EXPECT_THROW(gto::fold_values_from_sums(bad_cards, s.oop_same, s.ip.reach, sums[0], 1.0f, out), norvik::Panic);
    const std::vector<SdEntry> copy = s.table.oop;  // equal lists, not the plan's
    EXPECT_THROW(call(copy, one, k1, out, s.oop_same), norvik::Panic);
    std::vector<uint16_t> bad_same = s.oop_same;
    bad_same[7] = 50;  // one past IP's hands
    EXPECT_THROW(call(s.table.oop, one, k1, out, bad_same), norvik::Panic);
    // Folds in the own pass: rows and cards of the wrong size, a bad card byte on a hand
    // without an entry (the only own cards the pass reads).
    ASSERT_FALSE(plans.oop.own_unlisted.empty());
    std::vector<float> fold_rows(40);
    const auto with_folds = [&](std::span<const HandCards> cards, std::span<float> rows_out) {
        gto::LaneFoldRows f;
        f.lanes = 1;
        f.own_cards = cards;
        f.out = rows_out;
        gto::showdown_lanes_planned(plans.oop, s.table.oop, s.table.ip, s.ip.cards, s.oop_same, one, k1, out, scratch,
                                    {}, nullptr, &f);
    };
    EXPECT_NO_THROW(with_folds(s.oop.cards, fold_rows));
    EXPECT_THROW(with_folds(s.oop.cards, std::span(fold_rows).first(39)), norvik::Panic);
    EXPECT_THROW(with_folds(short_cards, fold_rows), norvik::Panic);
    std::vector<HandCards> bad_unlisted = s.oop.cards;
    bad_unlisted[plans.oop.own_unlisted[0]] = {52, 1};
    EXPECT_THROW(with_folds(bad_unlisted, fold_rows), norvik::Panic);
}

// Refusals at both ends: the kernels reject a plan that does not belong to their lists or rows,
// and the builder rejects a table with a missing sentinel or a bad card.
TEST(SweepPlan, RefusesForeignOrBrokenInput) {
    Spot s = random_spot(12, 40, 50, 10, 10);
    Spot other = random_spot(13, 40, 50, 10, 60);
    const gto::ShowdownSweeps foreign = gto::build_showdown_sweeps(other.table, other.oop.cards.size(), other.ip.cards.size());
    std::vector<float> ov(40), iv(50);
    gto::ShowdownScratch scratch;
    EXPECT_THROW(gto::compute_showdown_values(s.table, &foreign, s.hands(), 10, {1, 1}, 0, 0, s.oop.reach, s.ip.reach,
                                              ov, iv, scratch),
                 norvik::Panic);
    // A plan that indexes more hands than the rows hold.
    const gto::ShowdownSweeps plans = gto::build_showdown_sweeps(s.table, s.oop.cards.size(), s.ip.cards.size());
    std::vector<float> short_reach(10), out(40);
    const std::vector<HandCards> short_cards(s.ip.cards.begin(), s.ip.cards.begin() + 10);
    EXPECT_THROW(gto::showdown_player_values(plans.oop, s.table.oop, s.table.ip, s.oop.cards, short_cards, s.oop_same, short_reach,
                                             gto::showdown_coefficients(10.0f, 1), out, scratch),
                 norvik::Panic);
    // A plan read against lists it was not built from, even equal ones.
    const ShowdownTable copy = s.table;
    std::vector<float> iv_out(50);
    EXPECT_THROW(gto::showdown_player_values(plans.ip, copy.ip, copy.oop, s.ip.cards, s.oop.cards, s.ip_same,
                                             s.oop.reach, gto::showdown_coefficients(10.0f, 1), iv_out, scratch),
                 norvik::Panic);
    ShowdownTable broken = s.table;
    broken.ip.pop_back();
    EXPECT_THROW(gto::build_showdown_sweeps(broken, s.oop.cards.size(), s.ip.cards.size()), norvik::Panic);
    ShowdownTable bad_card = s.table;
    // Index 0 is the opening sentinel, so index 1 is the first place a hand's entry can stand.
    // Card bytes end at 51.
    bad_card.oop[1].cards = gto::pack_sd_cards(60, 2);
    EXPECT_THROW(gto::build_showdown_sweeps(bad_card, s.oop.cards.size(), s.ip.cards.size()), norvik::Panic);
}

}  // namespace

namespace {

// Float sums depend on the order of additions, so a new walk order keeps a card's sum only if the
// hands with that card keep their relative order. With hands {0,1}, {0,2}, {3,4} the order 0, 2, 1
// is fine, but 1, 0, 2 swaps the two hands that hold card 0.
TEST(CardSumOrder, KeepsEachCardsHandsInListOrderAndLeavesValuesUnchanged) {
    const struct {
        const char* name;
        uint32_t seed;
        int n;
    } cases[] = {{"solve range", 21, 300}, {"full range", 22, 1326}, {"one hand", 23, 1}, {"empty", 24, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spot s = random_spot(c.seed, c.n, 250, 40, 10);
        // List order that meets each card back to back, as a range file gives it.
        std::sort(s.oop.cards.begin(), s.oop.cards.end());
        const std::vector<uint16_t> order = gto::card_sum_order(s.oop.cards);
        ASSERT_EQ(order.size(), s.oop.cards.size());
        // seen counts the visits of each hand, which must end at exactly one. last keeps the
        // latest hand that held a card, -1 before the first, so a hand index that fails to rise
        // for one of its cards is caught.
        std::vector<int> seen(order.size(), 0), last(52, -1);
        for (uint16_t h : order) {
            ASSERT_LT(h, order.size());
            ++seen[h];
            for (Card card : {s.oop.cards[h][0], s.oop.cards[h][1]}) {
                EXPECT_LT(last[card], int(h)) << "card " << int(card);
                last[card] = h;
            }
        }
        for (int k : seen) ASSERT_EQ(k, 1);

        // IP's fold values sum OOP's reach per card: the order must not change a bit.
        std::vector<gto::WeightedCombo> a, b;
        for (auto& x : s.oop.cards) a.push_back({1.0f, x[0], x[1]});
        for (auto& x : s.ip.cards) b.push_back({1.0f, x[0], x[1]});
        gto::build_same_hand_index(a, b, s.oop_same, s.ip_same);
        s.oop.reach.resize(s.oop.cards.size());
        std::vector<float> plain(s.ip.cards.size()), ordered(s.ip.cards.size());
        gto::fold_player_values(s.ip.cards, s.ip_same, s.oop.cards, s.oop.reach, 47.0f, plain);
        gto::fold_player_values(s.ip.cards, s.ip_same, s.oop.cards, s.oop.reach, 47.0f, ordered, order);
        for (std::size_t h = 0; h < plain.size(); ++h) ASSERT_TRUE(same_bits(plain[h], ordered[h])) << "hand " << h;
    }
}

// Card bytes run from 0 to 51 and the 20 hands have indices 0 to 19, so 52 and 20 are each the
// first value out of range.
TEST(CardSumOrder, RefusesBadInput) {
    EXPECT_THROW(gto::card_sum_order(std::vector<HandCards>{{3, 52}}), norvik::Panic);
    Spot s = random_spot(25, 20, 20, 5, 0);
    std::vector<uint16_t> bad(20, 0);
    bad[3] = 20;
    std::vector<float> out(20);
    EXPECT_THROW(gto::fold_player_values(s.ip.cards, s.ip_same, s.oop.cards, s.oop.reach, 1.0f, out, bad),
                 norvik::Panic);
}

}  // namespace
