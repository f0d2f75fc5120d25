// Counterfactual values at Fold and Showdown terminals, linear in the two hand counts.
//
// A hand's value is the sum over opponent hands that share no card with it of opponent
// reach × payoff. Instead of the pairwise product, per-card reach sums remove the blocked
// opponent hands by inclusion and exclusion (the opponent's copy of the very same hand is
// removed twice and added back once), and at showdowns one forward and one backward sweep
// over the strength-sorted lists of the runout's ShowdownTable split the compatible reach
// into wins, losses and ties. Sums run in f64 in list order; results are f32.
//
// The kernels take plain inputs (views of the solver's hand data, the node's chips, the
// tree's rake rule) so any walk can call them; they know nothing of chance classes. They
// allocate nothing: outputs and scratch are the caller's.
#pragma once

#include "gto-engine/src/cfr/hands.h"
#include "gto-engine/src/cfr/showdown.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace gto {

// The hands holding each card, laid out for card sums in independent chains: sixteen lanes,
// each adding, step by step, the reach of one card's holders in list order (the order every
// per-card sum keeps), then the next card's. Cards are packed longest list first onto the
// least loaded lane, so the lanes end close together; where a lane moves on to another
// card its sum is stored and it starts again from zero.
struct CardSumGather {
    static constexpr std::size_t kWidth = 16;
    // Before step `step`, the lanes of `lanes` store their sums as the sums of `card`.
    struct Flush {
        std::uint32_t step = 0;
        std::uint16_t lanes = 0;
        std::array<std::uint8_t, kWidth> card{};
    };
    std::size_t hands = 0;  // length of the list it was built from
    std::uint32_t steps = 0;
    std::vector<std::uint16_t> idx;  // steps × kWidth hand indexes (`hands`: nothing to add)
    std::vector<Flush> flushes;      // in step order; the last one at step `steps`
};
// Built from a player's list; cards nobody holds get no lane. Panics on a card byte of 52
// or more or more than 65535 hands.
CardSumGather card_sum_gather(std::span<const HandCards> cards);

// How the per-card sums over a list walk it: in list order, in `order` (card_sum_order of
// the list) or, when given, through `gather` (card_sum_gather of the same list). Every form
// adds the same terms in the same order: the bits are the same.
struct CardSumOrder {
    std::span<const uint16_t> order = {};
    const CardSumGather* gather = nullptr;
    CardSumOrder() = default;
    CardSumOrder(std::span<const uint16_t> o, const CardSumGather* g = nullptr) : order(o), gather(g) {}
    CardSumOrder(const std::vector<uint16_t>& o) : order(o) {}
};

// Both players' hand data that every terminal reads (views of the Solver's
// oop_cards / ip_cards / oop_same / ip_same).
struct TerminalHands {
    std::span<const HandCards> oop_cards;
    std::span<const HandCards> ip_cards;
    std::span<const uint16_t> oop_same;  // per OOP hand: IP hand with the same cards, or kNoSameHand
    std::span<const uint16_t> ip_same;   // per IP hand: OOP hand with the same cards, or kNoSameHand
    // Optional card-sum orders of each list; empty means list order.
    CardSumOrder oop_sum_order = {};
    CardSumOrder ip_sum_order = {};
};

// An order of a player's hands for the per-card reach sums that keeps, for every card,
// the hands holding it in list order (so each sum adds the same terms in the same order as
// a walk in list order) while spreading consecutive hands over different cards: a walk in
// list order meets AcAd, AcAh, AcAs … back to back and every addition waits for the one
// before. Panics on a card byte of 52 or more or more than 65535 hands.
std::vector<uint16_t> card_sum_order(std::span<const HandCards> cards);

// The opponent's reach total and per-card sums over all its hands, added in f64 in list
// order and rounded once to f32: what every compatible-reach term reads. `order` is an
// optional card_sum_order of the list (empty: list order; the bits are the same).
struct CardSums {
    float total;
    float card[52];
};
CardSums opponent_card_sums(std::span<const HandCards> opp_cards, std::span<const float> opp_reach,
                            CardSumOrder order = {});

// Rake in chips taken from pot `pot`: 0 unless pot ≥ 1, rake_rate > 0 and rake_cap > 0;
// else max(0, min(round(rake_cap), round(rake_rate × pot))), rounding half away from zero
// with saturating conversion (NaN gives 0), the product formed in f32. Never more than
// the pot, so winning never costs the winner chips.
int32_t terminal_rake(int32_t pot, float rake_rate, float rake_cap);

// Chips the winner collects: pot − rake, as f32.
float terminal_payout(int32_t pot, float rake_rate, float rake_cap);

// Showdown payoff of one player with contribution c against payout d, per unit of
// compatible opponent reach: d − c won, d/2 − c tied, −c lost. The kernels form
// value = d/2 × (win + win or tie) − c × compat in f64 from the f64 reach sums and round
// once, where win, win or tie and compat are the compatible opponent reach strictly weaker,
// weaker or equal, and in all.
struct ShowdownCoefficients {
    double half_payout = 0.0;
    double contribution = 0.0;
};
ShowdownCoefficients showdown_coefficients(float payout, int32_t contribution);

// Per-thread working row of the planned showdown kernel (its prefix sums). Grows to the
// largest size met and is then reused; never shrinks.
struct ShowdownScratch {
    std::vector<double> prefix;
    void grow(std::size_t entries);
};

// Fold terminal. `winner` is the player who did not fold (0 OOP, 1 IP). Writes one value
// per hand of each player: own payoff (winner D − c_winner, loser −c_loser) × compatible
// opponent reach. Output lengths must equal the reach lengths of the same player.
void compute_fold_values(const TerminalHands& hands, uint8_t winner, int32_t pot,
                         std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                         std::span<const float> oop_reach, std::span<const float> ip_reach,
                         std::span<float> oop_values, std::span<float> ip_values);

// Showdown terminal on the runout of `table`. Hands without an entry in their list (they
// meet the board) get 0. Uses the caller's scratch, grown as needed.
void compute_showdown_values(const ShowdownTable& table, const TerminalHands& hands, int32_t pot,
                             std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                             std::span<const float> oop_reach, std::span<const float> ip_reach,
                             std::span<float> oop_values, std::span<float> ip_values, ShowdownScratch& scratch);

// The same with this thread's own scratch (borrowed for the call; a nested borrow on one
// thread panics). After the first call on a thread it allocates nothing.
void compute_showdown_values(const ShowdownTable& table, const TerminalHands& hands, int32_t pot,
                             std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                             std::span<const float> oop_reach, std::span<const float> ip_reach,
                             std::span<float> oop_values, std::span<float> ip_values);

// The same values through the runout's precomputed sweep plans (build_showdown_sweeps of
// this very table; a plan whose sizes do not match the table panics). Bit for bit equal to
// the overload without plans, in time linear in both lists and without a branch on
// strengths; `sweeps` may be null, which takes the plain sweeps.
void compute_showdown_values(const ShowdownTable& table, const ShowdownSweeps* sweeps, const TerminalHands& hands,
                             int32_t pot, std::array<int32_t, 2> contributions, float rake_rate, float rake_cap,
                             std::span<const float> oop_reach, std::span<const float> ip_reach,
                             std::span<float> oop_values, std::span<float> ip_values, ShowdownScratch& scratch);

// A fold beside a showdown (the node's player may fold or call into it): the showdown's
// sweep also writes the fold's values, in its own pass over own hands.
// - The folding player faces the same reach at both terminals, so its compatible reach at
//   the fold comes from the sums the sweep forms: f64 over the runout's opponent list (list
//   order, the hands without an entry added apart), each rounded to f32 and combined per
//   hand as the fold kernel does.
// - The other player (it folded there: `reach` is its reach at the fold) gets exactly
//   fold_player_values with the card-sum order `reach_order`.
struct ShowdownFold {
    float payoff = 0.0f;
    std::span<const HandCards> own_cards;
    std::span<float> out;  // one value per own hand, every entry written
    std::span<const float> reach = {};  // empty: the showdown's own reach
    CardSumOrder reach_order = {};
};

// One player's showdown values from a sweep plan and the own and opponent lists of the table
// it was built from (with their sentinels; other lists panic); equal bit for bit to the list
// form below. Listed hands take their cards from the table's entries; `own_cards` serves the
// own hands without an entry, which only `fold` reaches. With `fold`, also that fold's
// values (ShowdownFold).
void showdown_player_values(const SdSweepPlan& plan, std::span<const SdEntry> own_list,
                            std::span<const SdEntry> opp_list, std::span<const HandCards> own_cards,
                            std::span<const HandCards> opp_cards,
                            std::span<const uint16_t> own_same, std::span<const float> opp_reach,
                            ShowdownCoefficients k, std::span<float> out, ShowdownScratch& scratch,
                            const ShowdownFold* fold = nullptr);

// The folding player's ShowdownFold values alone, from the opponent's list of the showdown's
// table (with its sentinels) and the opponent's reach (`fold.reach` is not read): bit for
// bit what the planned kernel writes into `fold.out`.
void showdown_fold_values(std::span<const SdEntry> opp, std::span<const HandCards> opp_cards,
                          std::span<const uint16_t> own_same, std::span<const float> opp_reach,
                          const ShowdownFold& fold);

// A player's hand rows that passed the row kernels' input scan (every card byte below 52,
// every same-hand index an opponent hand or kNoSameHand). A caller that values many
// terminals on the same rows scans them once and passes this; a kernel skips its own scan
// only for the very rows (the same memory and lengths) it names.
class CheckedHandRows {
public:
    // Empty when a row fails the scan (the kernels then scan and report it themselves).
    static std::optional<CheckedHandRows> check(std::span<const HandCards> cards, std::span<const uint16_t> same,
                                                std::size_t opp_n);
    bool covers(std::span<const HandCards> cards, std::span<const uint16_t> same, std::size_t opp_n) const {
        return cards.data() == cards_ && cards.size() == n_ && covers(same, opp_n);
    }
    bool covers(std::span<const uint16_t> same, std::size_t opp_n) const {
        return same.data() == same_ && same.size() == n_ && opp_n == opp_n_;
    }

private:
    CheckedHandRows(const HandCards* c, const uint16_t* s, std::size_t n, std::size_t opp_n)
        : cards_(c), same_(s), n_(n), opp_n_(opp_n) {}
    const HandCards* cards_;
    const uint16_t* same_;
    std::size_t n_, opp_n_;
};

// One player's fold values: out[h] = payoff × compatible opponent reach of hand h.
// `opp_order` is an optional card_sum_order of the opponent's list (empty: list order);
// the values do not depend on it.
void fold_player_values(std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                        std::span<const HandCards> opp_cards, std::span<const float> opp_reach, float payoff,
                        std::span<float> out, CardSumOrder opp_order = {}, const CheckedHandRows* checked = nullptr);

// Up to kPlanLanes showdowns of one runout for one player at once, through the runout's
// sweep plan: lane j takes `opp_reach[j]` (one f32 per opponent hand) and `k[j]`, and its
// values are row j of `out` (hand h at j × own hands + h; hands without an entry get 0). Every lane does the planned kernel's f64 operations in its order, so each
// equals showdown_player_values(plan, …) bit for bit; one pass over the plan serves them all.
// With `fold_sums` (one per lane), also the f32 card sums a fold beside lane j's showdown
// sees (the list and unlisted f64 sums, each rounded once): fold_values_from_sums turns them
// into that fold's values, bit for bit showdown_fold_values of the lane's reach.
// With `folds`, the own pass also forms the values of one fold per lane of `folds->lanes`
// at that lane's reach: the folder's beside its showdown, or the opponent's where the lane
// carries only the fold. Row j of `folds->out` (hand h at j × own hands + h) is then
// fold_values_from_sums of the lane's fold sums at `folds->payoff[j]`, bit for bit, every
// own hand written; rows of other lanes hold nothing of use.
inline constexpr std::size_t kPlanLanes = 8;
struct LaneFoldRows {
    unsigned lanes = 0;  // bit j: lane j's fold values are formed
    std::array<float, kPlanLanes> payoff{};
    std::span<const HandCards> own_cards;  // every own hand's cards
    std::span<float> out;                  // own hands × lanes
};
void showdown_lanes_planned(const SdSweepPlan& plan, std::span<const SdEntry> own_list,
                            std::span<const SdEntry> opp_list, std::span<const HandCards> opp_cards,
                            std::span<const uint16_t> own_same, std::span<const float* const> opp_reach,
                            std::span<const ShowdownCoefficients> k, std::span<float> out, ShowdownScratch& scratch,
                            std::span<CardSums> fold_sums = {}, const CheckedHandRows* checked = nullptr,
                            const LaneFoldRows* folds = nullptr);

// A fold's values from its opponent's card sums: out[h] = payoff × (((total − card[c0]) −
// card[c1]) + the reach of the opponent's copy of h), in f32, as fold_player_values forms them.
void fold_values_from_sums(std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                           std::span<const float> opp_reach, const CardSums& sums, float payoff,
                           std::span<float> out, const CheckedHandRows* checked = nullptr);

// One player's showdown values against the opponent (own list and opponent list of one
// ShowdownTable). Every entry of `out` (one per own hand, length own_same.size()) is
// written: hands without an entry get 0. The compatible reach counts the opponent's listed
// hands only (a hand meeting the board has no reach at its showdowns).
void showdown_player_values(std::span<const SdEntry> own, std::span<const SdEntry> opp,
                            std::span<const HandCards> opp_cards, std::span<const uint16_t> own_same,
                            std::span<const float> opp_reach, ShowdownCoefficients k, std::span<float> out,
                            ShowdownScratch& scratch);

// One player's showdown values for `lanes` (1..8) Showdown nodes of the same runout in one
// pass. Lane-interleaved rows: opponent reach at o × lanes + lane, values at h × lanes +
// lane; `k` holds one coefficient pair per lane. The three f64 scratch rows hold at least
// 52 × lanes entries each (cleared here). Writes values only for hands with an entry in
// `own` (the caller zeroes the rest), lane by lane bit for bit the single-node kernels.
void batch_showdown_values(std::size_t lanes, std::span<const SdEntry> own, std::span<const SdEntry> opp,
                           std::span<const float> opp_reach, std::span<const HandCards> opp_cards,
                           std::span<const uint16_t> own_same, std::span<const ShowdownCoefficients> k,
                           std::span<float> values, std::span<double> card_sums_all, std::span<double> card_sums_lt,
                           std::span<double> card_sums_le);

// f64 sums of a row of reach, in total and per card, in the order hands are added; the
// reach of the hands sharing no card with a pair is total − card[c1] − card[c2].
struct CardReachSums {
    double total = 0.0;
    double card[52] = {};
    void add(const HandCards& cards, double reach);  // panics on a card byte of 52 or more
    double disjoint_from(Card c1, Card c2) const { return (total - card[c1]) - card[c2]; }
};

// One player's fold values for `lanes` (1..8) Fold nodes in one pass, lane-interleaved as
// above: out[h × lanes + lane] = payoff[lane] × compatible opponent reach of lane. Every
// own hand is written. `card_sums` holds at least 52 × lanes entries (cleared here).
// Equal, lane by lane and bit for bit, to fold_player_values.
void batch_fold_values(std::size_t lanes, std::span<const HandCards> own_cards, std::span<const uint16_t> own_same,
                       std::span<const HandCards> opp_cards, std::span<const float> opp_reach,
                       std::span<const float> payoff, std::span<float> out, std::span<double> card_sums);

}  // namespace gto
