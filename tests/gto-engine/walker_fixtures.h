// Small solved spots for the walker, EV and node-view tests: a few discounted iterations
// with strategy sums from the first one, so averages are mixed but cheap to get.
#pragma once

#include "solver_fixtures.h"

#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/iso.h"
#include "gto-engine/src/walker.h"

#include <gtest/gtest.h>

namespace walker_fixtures {

using namespace solver_fixtures;

inline gto::Solver solved(Tree tree, std::vector<Card> flop, std::vector<WeightedCombo> oop,
                          std::vector<WeightedCombo> ip, int iterations = 8, bool f16 = false) {
    gto::Solver s = build(std::move(tree), std::move(flop), std::move(oop), std::move(ip), f16);
    run_dcfr(s, iterations);
    return s;
}

// Flop, turn and river with one half-pot bet each and no raises.
inline gto::TreeBuildConfig half_pot_config(float rake_rate = 0.0f, float rake_cap = 0.0f) {
    gto::TreeBuildConfig cfg;
    for (gto::StreetSizing* st : {&cfg.flop, &cfg.turn, &cfg.river}) {
        st->oop_bets = {0.5f};
        st->ip_bets = {0.5f};
        st->max_raises = 0;
    }
    cfg.starting_pot = 100;
    cfg.effective_stack = 300;
    cfg.rake_rate = rake_rate;
    cfg.rake_cap = rake_cap;
    return cfg;
}

inline gto::ActionEdge edge(gto::ActionKind::Tag tag, int amount = 0) {
    gto::ActionEdge e;
    e.kind.tag = tag;
    e.amount = amount;
    e.label = "line";
    return e;
}
inline gto::ActionEdge x() { return edge(gto::ActionKind::Check); }
inline gto::ActionEdge f() { return edge(gto::ActionKind::Fold); }
inline gto::ActionEdge c() { return edge(gto::ActionKind::Call); }
inline gto::ActionEdge b(int amount) { return edge(gto::ActionKind::Bet, amount); }
inline gto::ActionEdge r(int amount) { return edge(gto::ActionKind::Raise, amount); }

inline gto::NavBoard board(std::initializer_list<const char*> texts) {
    gto::NavBoard out;
    std::size_t i = 0;
    for (const char* t : texts) {
        if (t != nullptr && *t) out[i] = card(t);
        ++i;
    }
    return out;
}

}  // namespace walker_fixtures
