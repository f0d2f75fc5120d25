// Showdown values through the per-runout sweep plans, on the runout of micro_terminal's
// spot with every combination not on the board and with a solve-sized range of about 300
// hands (items = hands valued, both players).
#include "gto-engine/src/cfr/terminal.h"
#include "poker_eval/eval/seven.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace gto;

// One runout with everything the kernels need, filled once by the constructor and then only read.
// The card, same-hand, order and reach arrays are all built from the filtered `oop` and `ip`
// lists, so a change to either list means rebuilding them all.
struct PlanSpot {
    std::vector<Card> flop{51, 45, 22};
    std::vector<Card> runout{0, 32};
    std::vector<WeightedCombo> oop, ip;
    std::vector<HandCards> oop_cards, ip_cards;
    std::vector<uint16_t> oop_same, ip_same;
    std::vector<uint16_t> oop_order, ip_order;  // card-sum orders, as the solver keeps them
    std::vector<float> oop_reach, ip_reach;
    ShowdownTable table;
    ShowdownSweeps plans;

    // Keeps about one pair in `keep_one_in` for each player: 1 keeps all 1,326, since any number
    // modulo 1 is 0, and 4 leaves about 294 of the 1,176 that miss the flop. It must not be 0, as
    // it is a divisor.
    explicit PlanSpot(std::size_t keep_one_in) {
        poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
        std::mt19937 rng(7);
        for (int a = 0; a < 52; ++a)
            for (int b = a + 1; b < 52; ++b) {
                // Each player has a draw of their own, so with 4 the two ranges hold different
                // hands. Swapping or adding draws changes the ranges and the reaches that follow
                // from the same generator.
                if (rng() % keep_one_in == 0) oop.push_back({1.0f, Card(a), Card(b)});
                if (rng() % keep_one_in == 0) ip.push_back({1.0f, Card(a), Card(b)});
            }
        // The filter has to run before the arrays below are built, because it changes the lists
        // they are derived from. It takes out flop cards only; hands holding a runout card stay in
        // the lists.
        oop = filter_combos_by_board(oop, flop);
        ip = filter_combos_by_board(ip, flop);
        oop_cards = hand_cards(oop);
        ip_cards = hand_cards(ip);
        build_same_hand_index(oop, ip, oop_same, ip_same);
        oop_order = card_sum_order(oop_cards);
        ip_order = card_sum_order(ip_cards);
        // Reaches run from 0 to 0.999 in steps of 0.001. The fixed seed gives the same ones on
        // each run, so timings of two builds compare like with like.
        for (std::size_t h = 0; h < oop.size(); ++h) oop_reach.push_back(float(rng() % 1000) / 1000.0f);
        for (std::size_t h = 0; h < ip.size(); ++h) ip_reach.push_back(float(rng() % 1000) / 1000.0f);
        // The table comes first because the sweep plans are derived from it and from the two range
        // sizes.
        table = build_showdown_table(runout, false, {0xFF, 0xFF, 0xFF, 0xFF}, 0, flop, oop, ip, *ev);
        plans = build_showdown_sweeps(table, oop.size(), ip.size());
    }
    TerminalHands hands() const { return {oop_cards, ip_cards, oop_same, ip_same, oop_order, ip_order}; }
};

// The first call builds both spots, whichever is asked for, and it happens before a benchmark's
// timed loop. An argument other than 1 selects the one-in-four ranges.
const PlanSpot& spot(std::size_t keep_one_in) {
    static const PlanSpot full(1), range(4);
    return keep_one_in == 1 ? full : range;
}

// Makes the same call as BM_PlainShowdown with the plans added, so the gap between the two timings
// is what the plans change. The output vectors and the scratch live outside the loop, which keeps
// their construction out of the timing.
void BM_PlannedShowdown(benchmark::State& state) {
    const PlanSpot& s = spot(std::size_t(state.range(0)));
    std::vector<float> ov(s.oop.size()), iv(s.ip.size());
    ShowdownScratch scratch;
    for (auto _ : state) {
        compute_showdown_values(s.table, &s.plans, s.hands(), 400, {150, 150}, 0.05f, 3.0f, s.oop_reach, s.ip_reach,
                                ov, iv, scratch);
        benchmark::DoNotOptimize(ov.data());
        benchmark::DoNotOptimize(iv.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size() + s.ip.size()));
}
BENCHMARK(BM_PlannedShowdown)->Arg(1)->Arg(4);

void BM_PlainShowdown(benchmark::State& state) {
    const PlanSpot& s = spot(std::size_t(state.range(0)));
    std::vector<float> ov(s.oop.size()), iv(s.ip.size());
    ShowdownScratch scratch;
    for (auto _ : state) {
        compute_showdown_values(s.table, s.hands(), 400, {150, 150}, 0.05f, 3.0f, s.oop_reach, s.ip_reach, ov, iv,
                                scratch);
        benchmark::DoNotOptimize(ov.data());
        benchmark::DoNotOptimize(iv.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size() + s.ip.size()));
}
BENCHMARK(BM_PlainShowdown)->Arg(1)->Arg(4);

// Values both players' hands at a fold with unequal contributions, 150 against 250. `hands()` here
// includes the card-sum orders.
void BM_Fold(benchmark::State& state) {
    const PlanSpot& s = spot(std::size_t(state.range(0)));
    std::vector<float> ov(s.oop.size()), iv(s.ip.size());
    for (auto _ : state) {
        compute_fold_values(s.hands(), 1, 400, {150, 250}, 0.05f, 3.0f, s.oop_reach, s.ip_reach, ov, iv);
        benchmark::DoNotOptimize(ov.data());
        benchmark::DoNotOptimize(iv.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size() + s.ip.size()));
}
BENCHMARK(BM_Fold)->Arg(1)->Arg(4);

}  // namespace

namespace {

// A showdown and the fold beside it with reach of its own: one fused sweep against the
// showdown's sweep plus the fold kernel (OOP's values).
void BM_ShowdownWithFold(benchmark::State& state) {
    const PlanSpot& s = spot(4);
    const bool fused = state.range(0) == 1;
    // `fold_reach` starts as a copy of IP's reach and has its even entries halved below, so the
    // fold cannot be valued from the showdown's reach.
    std::vector<float> sd(s.oop.size()), fv(s.oop.size()), fold_reach(s.ip_reach);
    for (std::size_t o = 0; o < fold_reach.size(); o += 2) fold_reach[o] *= 0.5f;
    ShowdownScratch scratch;
    const ShowdownCoefficients k = showdown_coefficients(400.0f, 150);
    for (auto _ : state) {
        if (fused) {
            const ShowdownFold fold{250.0f, s.oop_cards, fv, fold_reach};
            showdown_player_values(s.plans.oop, s.table.oop, s.table.ip, s.oop_cards, s.ip_cards, s.oop_same, s.ip_reach, k, sd, scratch, &fold);
        } else {
            showdown_player_values(s.plans.oop, s.table.oop, s.table.ip, s.oop_cards, s.ip_cards, s.oop_same, s.ip_reach, k, sd, scratch);
            // The separate route must use the same payoff, 250, and the same fold reach as the
            // fused one, or the two arguments would time different work.
            fold_player_values(s.oop_cards, s.oop_same, s.ip_cards, fold_reach, 250.0f, fv, s.ip_order);
        }
        benchmark::DoNotOptimize(sd.data());
        benchmark::DoNotOptimize(fv.data());
    }
    // An item is one OOP hand with both its showdown and its fold value, though two arrays are
    // written.
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size()));
}
BENCHMARK(BM_ShowdownWithFold)->Arg(0)->Arg(1);

}  // namespace

namespace {

// Up to eight showdowns of one runout valued in one pass over its plan (OOP's values), as the
// batched river step takes them; range(1) 1 also values a fold at every lane's reach in the
// own pass, as the step does for the folds beside its showdowns.
void BM_ShowdownLanes(benchmark::State& state) {
    const PlanSpot& s = spot(4);
    const std::size_t lanes = std::size_t(state.range(0));
    const bool fold = state.range(1) == 1;
    // Lane j gets its own copy of the reach with entries j, j+3, j+6 and so on halved, which makes
    // the lanes differ: lanes 0 and 3 differ at entry 0 alone.
    std::vector<std::vector<float>> reach(lanes, s.ip_reach);
    std::vector<const float*> rows;
    for (std::size_t j = 0; j < lanes; ++j) {
        for (std::size_t o = j; o < reach[j].size(); o += 3) reach[j][o] *= 0.5f;
        // The row pointers stay valid because neither `reach` nor its inner vectors are resized
        // after this.
        rows.push_back(reach[j].data());
    }
    std::vector<ShowdownCoefficients> k(lanes, showdown_coefficients(400.0f, 150));
    std::vector<float> out(s.oop.size() * lanes);
    std::vector<float> fold_out(fold ? out.size() : 0);
    LaneFoldRows folds;
    // One bit per lane, lowest first: 3 lanes give (1 << 3) - 1 = 7 and 8 lanes give 255.
    folds.lanes = (1u << lanes) - 1;
    folds.payoff.fill(250.0f);
    folds.own_cards = s.oop_cards;
    folds.out = fold_out;
    ShowdownScratch scratch;
    for (auto _ : state) {
        // Without folds the last argument is null and `fold_out` is empty, so `folds` is set up
        // but not passed.
        showdown_lanes_planned(s.plans.oop, s.table.oop, s.table.ip, s.ip_cards, s.oop_same, rows, k, out, scratch,
                               {}, nullptr, fold ? &folds : nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(fold_out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size() * lanes));
}
// The pairs are lane count and fold switch. Items count hands times lanes in both modes, so {3, 1}
// against {3, 0} shows the added cost of the folds per showdown value.
BENCHMARK(BM_ShowdownLanes)->Args({1, 0})->Args({3, 0})->Args({4, 0})->Args({5, 0})->Args({8, 0})->Args({3, 1})->Args({8, 1});

}  // namespace
