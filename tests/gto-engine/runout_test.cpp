// All-in subtrees valued in one step against the walk they replace, and their pair counts
// against a deal-by-deal count.
#include "gto-engine/src/cfr/lanes.h"
#include "gto-engine/src/cfr/runout.h"

#include "batch_fixtures.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/showdown.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <cmath>

namespace {

using gto::Player;
using gto::Solver;

// The small spot with all-in bets on every street, so all-ins happen on the flop and turn.
gto::TreeBuildConfig all_in_config(float rake_rate, float rake_cap) {
    gto::TreeBuildConfig cfg = batch_fixtures::small_spot_config();
    cfg.flop.oop_bets = {0.5f, 10.0f};
    cfg.flop.ip_bets = {10.0f};
    cfg.turn.oop_bets = {0.5f, 10.0f};
    cfg.turn.ip_bets = {10.0f};
    cfg.rake_rate = rake_rate;
    cfg.rake_cap = rake_cap;
    return cfg;
}

Solver all_in_spot(bool iso, float rake_rate, float rake_cap) {
    const auto flop = batch_fixtures::small_spot_flop();
    auto tree = iso ? gto::build_tree_iso(all_in_config(rake_rate, rake_cap), flop)
                    : gto::build_tree(all_in_config(rake_rate, rake_cap), flop);
    return solver_fixtures::build(std::move(tree.value()), flop, batch_fixtures::small_spot_oop(),
                                  batch_fixtures::small_spot_ip());
}

// Range weights with the hands that meet the root's board taken out, as the walk's deals leave them.
std::vector<float> dealt_reach(const std::vector<gto::WeightedCombo>& hands, std::uint64_t board) {
    std::vector<float> r;
    for (const auto& h : hands)
        r.push_back((board >> h.c1 & 1) || (board >> h.c2 & 1) ? 0.0f : h.weight * (0.5f + 0.1f * float(r.size() % 3)));
    return r;
}

TEST(Runout, OneStepValuesEqualTheWalk) {
    const struct {
        const char* name;
        bool iso;
        float rate, cap;
    } cases[] = {{"iso, rake", true, 0.05f, 3.0f}, {"plain, rake", false, 0.05f, 3.0f}, {"iso, no rake", true, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s = all_in_spot(c.iso, c.rate, c.cap);
        Solver walked = all_in_spot(c.iso, c.rate, c.cap);
        walked.runouts = {};
        std::size_t flop_roots = 0, turn_roots = 0;
        for (const gto::RunoutRoot& root : s.runouts.roots) {
            const gto::RunoutTable& t = s.runouts.tables.at(root.table);
            (t.runouts == 45 * 44 ? flop_roots : turn_roots) += 1;
            // Suit twins share weights, so the reaches keep the symmetry the iso walk relies on.
            std::vector<float> ro = dealt_reach(s.oop, t.board_mask), ri = dealt_reach(s.ip, t.board_mask);
            if (c.iso)
                for (auto* r : {&ro, &ri})
                    for (std::size_t h = 0; h < r->size(); ++h) (*r)[h] = (*r)[h - h % 3];
            std::vector<float> vo(ro.size()), vi(ri.size()), so(ro.size()), si(ri.size());
            gto::runout_values(s, root, ro, ri, vo, vi, true, true);
            // The vector loops add what the scalar ones add, in the same order.
            gto::lanes::set_force_scalar(true);
            gto::runout_values(s, root, ro, ri, so, si, true, true);
            gto::lanes::set_force_scalar(false);
            ASSERT_EQ(std::memcmp(vo.data(), so.data(), vo.size() * sizeof(float)), 0) << "node " << root.node;
            ASSERT_EQ(std::memcmp(vi.data(), si.data(), vi.size() * sizeof(float)), 0) << "node " << root.node;
            const gto::ValuePair want = gto::cfr_traverse(walked, root.node, ro, ri, gto::evaluation_walk(walked));
            for (std::size_t h = 0; h < vo.size(); ++h)
                ASSERT_NEAR(vo[h], want.oop[h], 1e-4 * (1.0 + std::fabs(want.oop[h]))) << "node " << root.node << " OOP " << h;
            for (std::size_t h = 0; h < vi.size(); ++h)
                ASSERT_NEAR(vi[h], want.ip[h], 1e-4 * (1.0 + std::fabs(want.ip[h]))) << "node " << root.node << " IP " << h;
        }
        EXPECT_GT(flop_roots, 0u);
        EXPECT_GT(turn_roots, 0u);
    }
}

TEST(Runout, BoardsPastTheBudgetKeepTheWalk) {
    Solver s = all_in_spot(true, 0.05f, 3.0f);
    const std::size_t pairs = s.oop.size() * s.ip.size();
    const auto built = [&](std::size_t budget) {
        return gto::build_runouts(s.tree, s.board, s.oop, s.ip, solver_fixtures::evaluator(), budget);
    };
    // Room for three bytes a pair: a flop table takes two, a turn table one.
    const gto::Runouts some = built(3 * pairs);
    std::size_t bytes = 0;
    for (const gto::RunoutTable& t : some.tables) bytes += t.q16.size() * 2 + t.q8.size();
    EXPECT_LE(bytes, 3 * pairs);
    ASSERT_FALSE(some.tables.empty());
    ASSERT_LT(some.roots.size(), s.runouts.roots.size());
    for (const gto::RunoutRoot& r : some.roots) {
        const gto::RunoutRoot* full = s.runouts.find(r.node);
        ASSERT_NE(full, nullptr) << "node " << r.node;
        EXPECT_EQ(some.tables.at(r.table).board_mask, s.runouts.tables.at(full->table).board_mask);
    }
    EXPECT_TRUE(built(0).roots.empty());
}

}  // namespace
