// Terminal kernels on a real runout: showdown and fold values for both players (items =
// hands valued), the eight-lane batched showdown, and the showdown precompute of one
// runout. Ranges are every combination not on the board, the worst case of a solve.
#include "gto-engine/src/cfr/terminal.h"
#include "poker_eval/eval/seven.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace gto;

struct TerminalSpot {
    std::vector<Card> flop{51, 45, 22};  // As Kd 7h
    std::vector<Card> runout{0, 32};     // 2c Tc
    std::vector<WeightedCombo> oop, ip;
    std::vector<HandCards> oop_cards, ip_cards;
    std::vector<uint16_t> oop_same, ip_same;
    std::vector<float> oop_reach, ip_reach;
    ShowdownTable table;
    poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();

    TerminalSpot() {
        std::mt19937 rng(7);
        for (int a = 0; a < 52; ++a)
            for (int b = a + 1; b < 52; ++b) {
                oop.push_back({1.0f, Card(a), Card(b)});
                ip.push_back({1.0f, Card(a), Card(b)});
            }
        oop = filter_combos_by_board(oop, flop);
        ip = filter_combos_by_board(ip, flop);
        oop_cards = hand_cards(oop);
        ip_cards = hand_cards(ip);
        build_same_hand_index(oop, ip, oop_same, ip_same);
        for (std::size_t h = 0; h < oop.size(); ++h) oop_reach.push_back(float(rng() % 1000) / 1000.0f);
        for (std::size_t h = 0; h < ip.size(); ++h) ip_reach.push_back(float(rng() % 1000) / 1000.0f);
        table = build_showdown_table(runout, false, {0xFF, 0xFF, 0xFF, 0xFF}, 0, flop, oop, ip, *ev);
    }
    TerminalHands hands() const { return {oop_cards, ip_cards, oop_same, ip_same}; }
};

const TerminalSpot& spot() {
    static const TerminalSpot s;
    return s;
}

void BM_ShowdownValues(benchmark::State& state) {
    const TerminalSpot& s = spot();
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
BENCHMARK(BM_ShowdownValues);

// Arg 0: card sums in list order; 1: in card_sum_order; 2: through card_sum_gather (sixteen
// chains at once). Arg 1 of the range: every k-th combination
// (1: all 1,176; 4: about the 300 of a typical range).
void BM_FoldValues(benchmark::State& state) {
    const TerminalSpot& s = spot();
    const std::size_t step = std::size_t(state.range(1));
    std::vector<HandCards> oc, ic;
    std::vector<float> orr, irr;
    std::vector<uint16_t> os, is;
    for (std::size_t h = 0; h < s.oop.size(); h += step) oc.push_back(s.oop_cards[h]), orr.push_back(s.oop_reach[h]);
    for (std::size_t h = 0; h < s.ip.size(); h += step) ic.push_back(s.ip_cards[h]), irr.push_back(s.ip_reach[h]);
    // No same hands in the thinned lists but where the step keeps both copies.
    for (std::size_t h = 0; h < oc.size(); ++h) os.push_back(step == 1 ? s.oop_same[h] : kNoSameHand);
    for (std::size_t h = 0; h < ic.size(); ++h) is.push_back(step == 1 ? s.ip_same[h] : kNoSameHand);
    const std::vector<uint16_t> oo = card_sum_order(oc), io = card_sum_order(ic);
    const CardSumGather og = card_sum_gather(oc), ig = card_sum_gather(ic);
    TerminalHands hands{oc, ic, os, is};
    if (state.range(0) == 1) hands.oop_sum_order = oo, hands.ip_sum_order = io;
    if (state.range(0) == 2) hands.oop_sum_order = {oo, &og}, hands.ip_sum_order = {io, &ig};
    std::vector<float> ov(oc.size()), iv(ic.size());
    for (auto _ : state) {
        compute_fold_values(hands, 1, 400, {150, 250}, 0.05f, 3.0f, orr, irr, ov, iv);
        benchmark::DoNotOptimize(ov.data());
        benchmark::DoNotOptimize(iv.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(oc.size() + ic.size()));
}
BENCHMARK(BM_FoldValues)->ArgsProduct({{0, 1, 2}, {1, 4}});

// One player's values for eight showdown nodes of the runout at once (items = hands × lanes).
void BM_BatchShowdownEightLanes(benchmark::State& state) {
    const TerminalSpot& s = spot();
    constexpr std::size_t L = 8;
    std::vector<float> reach(s.ip.size() * L);
    for (std::size_t o = 0; o < s.ip.size(); ++o)
        for (std::size_t l = 0; l < L; ++l) reach[o * L + l] = s.ip_reach[o] * float(l + 1) * 0.125f;
    const std::vector<ShowdownCoefficients> k(L, showdown_coefficients(400.0f, 150));
    std::vector<float> val(s.oop.size() * L);
    std::vector<double> a(52 * L), b(52 * L), c(52 * L);
    for (auto _ : state) {
        batch_showdown_values(L, s.table.oop, s.table.ip, reach, s.ip_cards, s.oop_same, k, val, a,
                              b, c);
        benchmark::DoNotOptimize(val.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size() * L));
}
BENCHMARK(BM_BatchShowdownEightLanes);

void BM_ShowdownTableOneRunout(benchmark::State& state) {
    const TerminalSpot& s = spot();
    for (auto _ : state) {
        ShowdownTable t = build_showdown_table(s.runout, false, {0xFF, 0xFF, 0xFF, 0xFF}, 0, s.flop, s.oop, s.ip, *s.ev);
        benchmark::DoNotOptimize(t.oop.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(s.oop.size() + s.ip.size()));
}
BENCHMARK(BM_ShowdownTableOneRunout);

}  // namespace
