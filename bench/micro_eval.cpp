// Seven-card evaluator throughput (items = hands ranked) and the cost of building its
// tables, which every solve and every solution load pays once.
#include "poker_eval/eval/seven.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace poker_eval;

// Random seven-card hands, seven bytes each; 64 Ki hands keep the input in L2.
std::vector<Card> random_hands(size_t count) {
    std::mt19937_64 rng(42);
    std::array<Card, 52> deck{};
    std::iota(deck.begin(), deck.end(), Card(0));
    std::vector<Card> out;
    out.reserve(count * 7);
    for (size_t n = 0; n < count; ++n)
        for (size_t i = 0; i < 7; ++i) {
            std::swap(deck[i], deck[i + rng() % (52 - i)]);
            out.push_back(deck[i]);
        }
    return out;
}

void BM_EvalSevenRandom(benchmark::State& state) {
    const auto ev = build_seven_eval_tables();
    const auto hands = random_hands(size_t(1) << 16);
    const size_t count = hands.size() / 7;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t n = 0; n < count; ++n) {
            const Card* h = &hands[7 * n];
            sum += eval_seven(*ev, {h[0], h[1], h[2], h[3], h[4], h[5], h[6]});
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_EvalSevenRandom);

// The showdown precompute's pattern: one river board, every hole pair that misses it.
void BM_EvalSevenOneBoard(benchmark::State& state) {
    const auto ev = build_seven_eval_tables();
    const std::array<size_t, 5> board = {51, 46, 41, 12, 2};  // As Qh Jd 5c 2h
    std::vector<std::pair<size_t, size_t>> holes;
    for (size_t a = 0; a < 52; ++a)
        for (size_t b = a + 1; b < 52; ++b)
            if (std::find(board.begin(), board.end(), a) == board.end() &&
                std::find(board.begin(), board.end(), b) == board.end())
                holes.emplace_back(a, b);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (auto [a, b] : holes) sum += eval_seven(*ev, {a, b, board[0], board[1], board[2], board[3], board[4]});
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(holes.size()));
}
BENCHMARK(BM_EvalSevenOneBoard);

void BM_BuildSevenEvalTables(benchmark::State& state) {
    for (auto _ : state) {
        auto ev = build_seven_eval_tables();
        benchmark::DoNotOptimize(ev->seven_rank_table.get());
        drop_hand_evaluator(ev);
    }
}
BENCHMARK(BM_BuildSevenEvalTables)->Unit(benchmark::kMillisecond);

}  // namespace
