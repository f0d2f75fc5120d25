// Browsing values of a node near the flop, the costly part of a strategy-browser view: it
// walks every runout of the passive line below the node on the UI thread. The spot uses
// the default sizes (pot 1800, stack 9100; 40/80 bets, 20/40/80 on the river, 60 raises,
// 40 donks, two raises a street) with suit classes and two realistic ranges.
#include "gto-engine/src/cfr/hands.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/iso.h"
#include "gto-engine/src/node_view.h"
#include "gto-engine/src/walker.h"
#include "poker_eval/eval/seven.h"
#include "src/spot/range.h"
#include "src/solve/solver.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

gto::TreeBuildConfig default_config() {
    gto::TreeBuildConfig cfg;
    auto street = [](std::vector<float> bets, bool donks) {
        gto::StreetSizing s;
        s.oop_bets = s.ip_bets = std::move(bets);
        s.oop_raises = s.ip_raises = {0.6f};
        if (donks) s.donks = {0.4f};
        s.all_in_threshold = 75.0f;
        s.last_raise_is_all_in = true;
        s.max_raises = 2;
        return s;
    };
    cfg.flop = street({0.4f, 0.8f}, false);
    cfg.turn = street({0.4f, 0.8f}, true);
    cfg.river = street({0.2f, 0.4f, 0.8f}, true);
    cfg.starting_pot = 1800;
    cfg.effective_stack = 9100;
    cfg.rake_rate = 0.05f;
    cfg.rake_cap = 300.0f;
    return cfg;
}

struct Spot {
    std::unique_ptr<gto::Solver> solver;
};

const Spot& spot() {
    static const Spot s = [] {
        const std::vector<poker_eval::Card> flop{poker_eval::parse_card("Qh").value(),
                                                 poker_eval::parse_card("8c").value(),
                                                 poker_eval::parse_card("3c").value()};
        auto oop = norvik::parse_range("22+, A2s+, K9s+, Q9s+, J9s+, T9s, 98s, 87s, A9o+, KTo+, QJo");
        auto ip = norvik::parse_range("22+, A2s+, K6s+, Q8s+, J8s+, T8s+, 98s, 87s, 76s, 65s, A8o+, A5o, KTo+, QTo+, JTo");
        auto tree = gto::build_tree_iso(default_config(), flop);
        if (!oop.ok() || !ip.ok() || !tree.ok()) {
            std::fprintf(stderr, "node view bench: set-up failed\n");
            std::abort();
        }
        std::fprintf(stderr, "node view bench: %zu nodes\n", tree->nodes.size());
        static const poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
        auto s = gto::from_live(std::move(tree.value()), flop,
                                gto::filter_combos_by_board(norvik::collect_weighted_combos(*oop), flop),
                                gto::filter_combos_by_board(norvik::collect_weighted_combos(*ip), flop), *ev, true, 0,
                                false);
        if (!s.ok()) {
            std::fprintf(stderr, "node view bench: %s\n", s.error().c_str());
            std::abort();
        }
        return Spot{std::make_unique<gto::Solver>(std::move(s.value()))};
    }();
    return s;
}

// The flop root and IP's node after OOP checks: both walk all turn and river classes.
void BM_BrowseValuesNearFlop(benchmark::State& state) {
    const gto::Solver& s = *spot().solver;
    gto::Walker w(s);
    for (std::int64_t i = 0; i < state.range(0); ++i) (void)gto::play(w, 0);
    for (auto _ : state) {
        gto::ValuePair v = gto::compute_browse_values(s, w.node, w.oop_reach, w.ip_reach);
        benchmark::DoNotOptimize(v.oop.data());
    }
    state.counters["oop_hands"] = double(s.oop.size());
    state.counters["ip_hands"] = double(s.ip.size());
}
BENCHMARK(BM_BrowseValuesNearFlop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A whole view (strategy, EVs, equities) at IP's node after a check, without an EV cache.
void BM_BuildNodeViewNearFlop(benchmark::State& state) {
    const gto::Solver& s = *spot().solver;
    gto::Walker w(s);
    (void)gto::play(w, 0);
    for (auto _ : state) {
        gto::NodeView v = gto::build_node_view(w, 1800);
        benchmark::DoNotOptimize(v.combo_equity.data());
    }
}
BENCHMARK(BM_BuildNodeViewNearFlop)->Unit(benchmark::kMillisecond);

}  // namespace
