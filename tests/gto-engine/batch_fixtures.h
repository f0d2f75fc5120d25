// Shared pieces of the batched-path and chance-sampling tests: a small real flop spot (turn
// and river chance nodes, rake) built with the batch switches of the moment, a
// plain DCFR loop, and bit-exact comparisons of two solvers' rows.
#pragma once

#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/iso.h"
#include "solver_fixtures.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <string>
#include <vector>

namespace batch_fixtures {

using solver_fixtures::cards;
using solver_fixtures::hands;

inline gto::TreeBuildConfig small_spot_config() {
    gto::TreeBuildConfig cfg;
    cfg.flop.oop_bets = {0.5f};
    cfg.turn.oop_bets = {0.5f};
    cfg.river.oop_bets = {0.5f};
    cfg.river.ip_bets = {0.75f};
    cfg.starting_pot = 100;
    cfg.effective_stack = 250;
    cfg.rake_rate = 0.05f;
    cfg.rake_cap = 3.0f;
    return cfg;
}

inline std::vector<gto::Card> small_spot_flop() { return cards({"Kc", "7c", "2c"}); }

// Twelve hands each (one full lane block and a tail of four), three hands in both lists.
// Every triple runs over the suits the flop lacks with one weight, so the ranges are
// suit-symmetric and the spot is solved on the suit-isomorphic tree.
inline std::vector<gto::WeightedCombo> small_spot_oop() {
    return hands({{"AdKd", 1.0f}, {"AhKh", 1.0f}, {"AsKs", 1.0f}, {"QdQh", 0.7f}, {"QdQs", 0.7f}, {"QhQs", 0.7f},
                  {"8c7d", 0.9f}, {"8c7h", 0.9f}, {"8c7s", 0.9f}, {"5c5d", 0.5f}, {"5c5h", 0.5f}, {"5c5s", 0.5f}});
}
inline std::vector<gto::WeightedCombo> small_spot_ip() {
    return hands({{"AcKd", 1.0f}, {"AcKh", 1.0f}, {"AcKs", 1.0f}, {"9d9h", 0.8f}, {"9d9s", 0.8f}, {"9h9s", 0.8f},
                  {"QdQh", 0.3f}, {"QdQs", 0.3f}, {"QhQs", 0.3f}, {"JdTd", 1.0f}, {"JhTh", 1.0f}, {"JsTs", 1.0f}});
}

// The small spot's solver, built while the switches are as given (the level-batched rows are
// made at construction). Switches are left as given.
inline gto::Solver small_spot(bool batch_global, bool batch_river, bool f16, std::uint64_t buckets = 0) {
    gto::set_batch_switches_for_tests(batch_global, batch_river);
    auto tree = gto::build_tree_iso(small_spot_config(), small_spot_flop());
    return solver_fixtures::build(std::move(tree.value()), small_spot_flop(), small_spot_oop(), small_spot_ip(), f16,
                                  buckets);
}

using solver_fixtures::run_dcfr;

// Every row of two stores equal bit for bit (decoded rows of 16-bit stores and their scales).
inline void expect_same_rows(const gto::RegretStore& a, const gto::RegretStore& b, const std::string& what) {
    ASSERT_EQ(a.kind(), b.kind()) << what;
    ASSERT_EQ(a.node_count(), b.node_count()) << what;
    for (std::size_t n = 0; n < a.node_count(); ++n) {
        const std::vector<float> ra = gto::read_node(a, n), rb = gto::read_node(b, n);
        ASSERT_EQ(ra.size(), rb.size()) << what << " node " << n;
        if (!ra.empty()) {
            ASSERT_EQ(std::memcmp(ra.data(), rb.data(), ra.size() * sizeof(float)), 0) << what << " node " << n;
        }
        if (a.f16()) {
            const float sa = a.f16()->scale(n), sb = b.f16()->scale(n);
            ASSERT_EQ(std::memcmp(&sa, &sb, 4), 0) << what << " scale " << n;
        }
    }
}

inline void expect_same_values(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t h = 0; h < a.size(); ++h)
        ASSERT_EQ(std::memcmp(&a[h], &b[h], sizeof(float)), 0) << what << " hand " << h << ": " << a[h] << " vs " << b[h];
}

inline bool any_nonzero(const gto::RegretStore& s) {
    for (std::size_t n = 0; n < s.node_count(); ++n)
        for (float x : gto::read_node(s, n))
            if (x != 0.0f) return true;
    return false;
}

// Restores the switches to off when a test ends.
struct SwitchesOff {
    ~SwitchesOff() { gto::set_batch_switches_for_tests(false, false); }
};

}  // namespace batch_fixtures
