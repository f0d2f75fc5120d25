// Average strategies and the EV cache, checked against the pairwise reference values of
// the solver fixtures (plain recursion over every compatible hand pair, in f64).
#include "walker_fixtures.h"

#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/node_view.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>

namespace {

using namespace walker_fixtures;
using gto::Solver;

// OOP chooses among check, bet 50 and bet 100 on a river; every action ends at showdown.
Tree three_action_tree() {
    Builder bld;
    bld.t.starting_pot = 100;
    bld.river = card("3s");
    const Card turn = card("Js");
    // The lambdas copy this pointer, not the builder, so they have to run before the function
    // returns and the builder goes out of scope.
    Builder* b = &bld;
    // Each showdown pot is the starting 100 plus both stakes: 100, then 100 + 2 * 50 = 200, then
    // 100 + 2 * 100 = 300.
    b->decision(Player::Oop, 100, {0, 0}, {check(), bet(50), bet(100)},
                {[=] { return b->showdown(100, {0, 0}, turn); },
                 [=] { return b->showdown(200, {50, 50}, turn); },
                 [=] { return b->showdown(300, {100, 100}, turn); }});
    // The tree is a member of the builder, so a plain return would copy it.
    return std::move(bld.t);
}

// The solver is built but not trained; each case writes the root's strategy sums itself. A hand
// whose sums do not add up to a positive total gets 1/3 per action, which avoids a division by
// zero.
TEST(AverageStrategy, NormalisesEachHandAndFallsBackToUniform) {
    Solver s = build(three_action_tree(), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}, {"AhKh", 1.0f}}),
                     hands({{"AsAd", 1.0f}}));
    struct Case {
        const char* name;
        std::vector<float> row;  // action-major, 3 actions × 3 hands
        std::vector<float> want;  // hand-major
    };
    const float third = 1.0f / 3.0f;
    // Input and output are laid out differently: sums at action * 3 + hand, probabilities at hand
    // * 3 + action. In "mixed", hand 0 has sums 1, 1, 2 and becomes 0.25, 0.25, 0.5; hand 1 has 0,
    // 0, 4 and becomes 0, 0, 1. In "negative total", hand 0 adds up to -1 and falls back to
    // uniform.
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {third, third, third, third, third, third, third, third, third}},
        {"mixed", {1, 0, 2, 1, 0, 0, 2, 4, 0}, {0.25f, 0.25f, 0.5f, 0, 0, 1, 1, 0, 0}},
        {"negative total", {-1, 2, 0, 0, 0, 0, 0, 0, 0}, {third, third, third, 1, 0, 0, third, third, third}},
    };
    for (const Case& c : cases) {
        gto::write_node(s.strategy_sum, 0, c.row);
        const std::vector<float> got = gto::average_strategy(s, 0);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.name << " entry " << i;
    }
}

// Terminals and chance nodes have no strategy to average, so asking for one is a caller's mistake
// and throws. ADD_FAILURE records the problem without throwing, so the remaining nodes are still
// checked.
TEST(AverageStrategy, PanicsAwayFromDecisions) {
    Solver s = build(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip());
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        if (s.tree.nodes[i].kind == gto::NodeKind::Decision) continue;
        try {
            (void)gto::average_strategy(s, i);
            ADD_FAILURE() << "node " << i << " did not panic";
        } catch (const norvik::Panic& p) {
            EXPECT_STREQ(p.what(), "not a decision node");
        }
    }
}

// With one bucket the node stores a single column for both of IP's hands. The sums 1 and 3 give
// 0.25 and 0.75, and the result repeats them for each hand, so callers get per-hand output with or
// without buckets.
TEST(AverageStrategy, BucketSharesOneColumn) {
    Solver s = build(polar_river_tree(100, 100), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}}),
                     hands({{"AhAd", 1.0f}, {"AsAc", 0.5f}}), false, 1);
    gto::write_node(s.strategy_sum, 2, std::vector<float>{1.0f, 3.0f});  // fold / call of bucket 0
    EXPECT_EQ(gto::average_strategy(s, 2), (std::vector<float>{0.25f, 0.75f, 0.25f, 0.75f}));
}

// Bucket 0 holds hands 0 and 1 with reach 1 and 3: (2 * 1 + 4 * 3) / 4 = 3.5. Bucket 1 has no
// reach, so its two values are averaged plainly: (6 + 10) / 2 = 8. Bucket 2 has no hands and gives
// 0, where a division would give NaN.
TEST(BucketAverage, WeightsByReachElseMeansElseZero) {
    const std::vector<std::uint16_t> map{0, 0, 1, 1};
    const std::vector<float> values{2, 4, 6, 10};
    const std::vector<float> reach{1, 3, 0, 0};
    const std::vector<float> sums{4, 0, 0};
    const std::vector<std::uint32_t> counts{2, 2, 0};
    EXPECT_EQ(gto::bucket_average(map, 3, reach, sums, counts, values), (std::vector<float>{3.5f, 8.0f, 0.0f}));
}

// Value of player p's hands at the root's child `a`, the root player acting.
std::vector<double> reference_child(const Solver& s, std::size_t a) {
    // The opponent keeps the starting weights below the root, since an action scales just the
    // acting player's reach.
    const Player p = s.tree.nodes[0].player;
    return reference_values(s, s.tree.children(0)[a], p, weights(list_of(s, gto::other(p))), average_of(s),
                            average_of(s));
}

// Checks the cached rows against an independent recursion, without and with rake. The reference
// gets the opponent's weights alone, so a stored value does not include how often the hand itself
// gets there.
TEST(ComputeEvs, RootRowsMatchPairwiseReference) {
    struct Case {
        const char* name;
        float rake_rate, rake_cap;
    };
    for (const Case& c : {Case{"unraked", 0.0f, 0.0f}, Case{"raked", 0.05f, 4.0f}}) {
        Solver s = solved(chance_tree(c.rake_rate, c.rake_cap), polar_flop(), chance_oop(), chance_ip());
        // An empty row means "not computed yet", which callers can tell from a row of zeros.
        EXPECT_EQ(gto::node_ev_row(s, 0).size(), 0u) << c.name << ": no rows before the pass";
        gto::compute_evs(s);
        const std::vector<float> node_row = gto::node_ev_row(s, 0);
        const std::vector<float> action_row = gto::read_ev_row(s.action_values, 0);
        const std::vector<double> want =
            reference_values(s, 0, Player::Oop, weights(s.ip), average_of(s), average_of(s));
        const std::size_t n = s.oop.size();
        ASSERT_EQ(node_row.size(), n) << c.name;
        ASSERT_EQ(action_row.size(), 2 * n) << c.name;
        for (std::size_t h = 0; h < n; ++h) EXPECT_NEAR(node_row[h], want[h], 1e-3) << c.name << " hand " << h;
        // Action rows are action-major, action a of hand h at a * n + h, and hold the value of the
        // child reached by that action.
        for (std::size_t a = 0; a < 2; ++a) {
            const std::vector<double> child = reference_child(s, a);
            for (std::size_t h = 0; h < n; ++h)
                EXPECT_NEAR(action_row[a * n + h], child[h], 1e-3) << c.name << " action " << a << " hand " << h;
        }
        // Every decision node has its action values; terminals and chance nodes have none.
        for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
            const auto& nd = s.tree.nodes[i];
            const bool decision = nd.kind == gto::NodeKind::Decision;
            // Rows have the width of the acting player's hand list, so OOP and IP nodes can differ
            // in size.
            const std::size_t width = decision ? s.hand_count(nd.player) : 0;
            EXPECT_EQ(gto::node_ev_row(s, i).size(), width) << c.name << " node " << i;
            EXPECT_EQ(gto::node_action_values(s, i).size(), width * nd.child_count * decision)
                << c.name << " node " << i;
        }
        // An index one past the last node gives an empty row and no failure.
        EXPECT_TRUE(gto::node_ev_row(s, s.tree.nodes.size()).empty());
    }
}

// The root's cached row covers the acting player, OOP. Calling compute_node_evs directly returns
// both players' values from one walk, which lets IP's side be checked too.
TEST(ComputeEvs, BothPlayersRootValuesMatchReference) {
    Solver s = solved(chance_tree(0.05f, 4.0f), polar_flop(), chance_oop(), chance_ip());
    gto::LockedEvStores st;
    st.stores = {gto::EvStore::make(s.tree.nodes.size(), false)};
    const std::vector<double> wo = weights(s.oop), wi = weights(s.ip);
    // The walk takes reaches as floats while the reference works in doubles, hence both forms of
    // the same weights.
    const std::vector<float> ro(wo.begin(), wo.end()), ri(wi.begin(), wi.end());
    const gto::ValuePair v = gto::compute_node_evs(s, 0, ro, ri, st, false);
    const auto ref_o = reference_values(s, 0, Player::Oop, wi, average_of(s), average_of(s));
    const auto ref_i = reference_values(s, 0, Player::Ip, wo, average_of(s), average_of(s));
    for (std::size_t h = 0; h < ro.size(); ++h) EXPECT_NEAR(v.oop[h], ref_o[h], 1e-3) << "OOP hand " << h;
    for (std::size_t h = 0; h < ri.size(); ++h) EXPECT_NEAR(v.ip[h], ref_i[h], 1e-3) << "IP hand " << h;
}

// Puts two rows per node in node order, so row 2i is the value row of node i and row 2i + 1 holds
// its action values. That maps a failing row number in the thread test back to its node.
std::vector<std::vector<float>> all_rows(const Solver& s) {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        out.push_back(gto::node_ev_row(s, i));
        out.push_back(gto::read_ev_row(s.action_values, i));
    }
    return out;
}

// The solve and the EV pass both run inside the arena, so the test covers training as well as the
// cache. Float sums depend on the order of addition, so equal bytes require an order that does not
// vary with the number of threads.
TEST(ComputeEvs, SameBytesAtOneAndEightThreads) {
    const std::vector<Card> flop = cards({"Kc", "7h", "2d"});
    auto run = [&](int threads) {
        tbb::task_arena arena(threads);
        return arena.execute([&] {
            auto tree = gto::build_tree_iso(half_pot_config(0.05f, 3.0f), flop);
            Solver s = solved(std::move(tree.value()), flop,
                              hands({{"AhKh", 1.0f}, {"QcQd", 1.0f}, {"8s7s", 0.7f}, {"JdTd", 1.0f}}),
                              hands({{"AcKd", 1.0f}, {"9s9d", 1.0f}, {"Th8h", 0.8f}, {"6c6s", 1.0f}}), 4);
            gto::compute_evs(s);
            return all_rows(s);
        });
    };
    const auto one = run(1), eight = run(8);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].size(), eight[i].size()) << "row " << i;
        // Rows of nodes without hands are empty; memcmp must not see their null data.
        if (one[i].empty()) continue;
        // Bytes are compared because float equality would accept -0 for 0 and reject two identical
        // NaNs.
        EXPECT_EQ(0, std::memcmp(one[i].data(), eight[i].data(), one[i].size() * sizeof(float))) << "row " << i;
    }
}

TEST(ComputeEvs, CacheFollowsStrategyPrecision) {
    struct Case {
        const char* name;
        bool f16;
    };
    for (const Case& c : {Case{"f32", false}, Case{"f16", true}}) {
        Solver s = solved(chance_tree(0, 0), polar_flop(), chance_oop(), chance_ip(), 6, c.f16);
        gto::compute_evs(s);
        EXPECT_EQ(s.action_values.is_half(), c.f16) << c.name;
    }
}

// Node 2 is IP's fold or call decision after the bet. With one bucket its cache holds one value
// and two action values, not a pair per hand.
TEST(ComputeEvs, BucketedNodeStoresBucketRows) {
    Solver bucketed = build(polar_river_tree(100, 100), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}}),
                            hands({{"AhAd", 1.0f}, {"AsAc", 0.5f}}), false, 1);
    run_dcfr(bucketed, 8);
    gto::compute_evs(bucketed);
    const std::vector<float> node_row = gto::node_ev_row(bucketed, 2);
    const std::vector<float> action_row = gto::read_ev_row(bucketed.action_values, 2);
    ASSERT_EQ(node_row.size(), 1u);
    ASSERT_EQ(action_row.size(), 2u);
    // The bucket's row is the reach-weighted mean of its hands' per-hand values.
    gto::LockedEvStores st;
    st.stores = {gto::EvStore::make(bucketed.tree.nodes.size(), false)};
    // The node is reached by OOP's second root action, so OOP's reach there is that action's
    // average probability, at hand * 2 + 1. IP has not acted yet and keeps the starting weights 1
    // and 0.5.
    const std::vector<float> sigma = gto::average_strategy(bucketed, 0);
    const std::vector<float> ro{sigma[0 * 2 + 1], sigma[1 * 2 + 1]}, ri{1.0f, 0.5f};
    const gto::ValuePair fold_v = gto::compute_node_evs(bucketed, 3, ro, ri, st, false);
    // Node 3 is the fold child. Its two hand values are weighted by 1 and 0.5 and divided by their
    // sum, 1.5, to match the single stored value.
    EXPECT_NEAR(action_row[0], (fold_v.ip[0] * 1.0f + fold_v.ip[1] * 0.5f) / 1.5f, 1e-4);
}

// The cache of a spot with all-in lines, built the full way (a row for every decision) and
// the lean way (none for single-action nodes over row-less subtrees): every reader gives
// the same bits.
TEST(ComputeEvs, SingleActionNodesFormTheirStoredValues) {
    const std::vector<Card> flop = cards({"Kc", "7h", "2d"});
    struct Case {
        const char* name;
        bool f16;
        std::uint64_t buckets;
    };
    for (const Case& c : {Case{"f32", false, 0}, Case{"f16", true, 0}, Case{"bucketed", false, 2}}) {
        auto solve = [&] {
            // A stack below the flop's half-pot bet: the bet is the all-in, then both players
            // only check on the turn and the river.
            gto::TreeBuildConfig cfg = half_pot_config(0.05f, 3.0f);
            cfg.effective_stack = 40;
            Solver s = build(gto::build_tree_iso(cfg, flop).value(), flop,
                             hands({{"AhKh", 1.0f}, {"QcQd", 1.0f}, {"8s7s", 0.7f}, {"JdTd", 1.0f}}),
                             hands({{"AcKd", 1.0f}, {"9s9d", 1.0f}, {"Th8h", 0.8f}, {"6c6s", 1.0f}}), c.f16,
                             c.buckets);
            run_dcfr(s, 4);
            return s;
        };
        // Two separate but identical solves, so a difference found below comes from the way the
        // cache was built.
        Solver full = solve(), lean = solve();
        gto::LockedEvStores st;
        // Keeps rows for single-action nodes, which compute_evs leaves out where the subtree below
        // has none. This store serves as the reference.
        st.keep_fixed_rows = true;
        st.stores.action_values = gto::EvStore::make(full.tree.nodes.size(), c.f16);
        std::vector<float> ro, ri;
        for (const auto& h : full.oop) ro.push_back(h.weight);
        for (const auto& h : full.ip) ri.push_back(h.weight);
        (void)gto::compute_node_evs(full, 0, ro, ri, st, true);
        full.action_values = std::move(st.stores.action_values);
        gto::compute_evs(lean);
        ASSERT_EQ(lean.action_values.is_half(), c.f16) << c.name;

        std::size_t fixed = 0;
        // ASSERT inside the lambda leaves the lambda, not the test; that is enough to keep memcmp
        // off rows of different lengths.
        auto same = [&](const std::vector<float>& a, const std::vector<float>& b, const char* what, std::size_t i) {
            ASSERT_EQ(a.size(), b.size()) << c.name << " " << what << " node " << i;
            if (!a.empty()) {
                EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
                    << c.name << " " << what << " node " << i;
            }
        };
        for (std::size_t i = 0; i < full.tree.nodes.size(); ++i) {
            const bool single = gto::tree_view::fixed_strategy(full.tree.nodes[i]);
            if (single) {
                EXPECT_FALSE(gto::read_ev_row(full.action_values, i).empty()) << c.name << " node " << i;
                // Counts the single-action nodes whose row the lean cache left out.
                fixed += gto::read_ev_row(lean.action_values, i).empty();
            }
            // The reference side reads the stored row and the lean side goes through the reader
            // that can form one. With f16 the stored values were rounded to half precision, so
            // formed values need the same rounding to match in each bit.
            same(gto::read_ev_row(full.action_values, i), gto::node_action_values(lean, i), "action values", i);
            same(gto::node_ev_row(full, i), gto::node_ev_row(lean, i), "node value", i);
        }
        // Without a row-less node both caches would be alike and the comparisons above would prove
        // nothing.
        EXPECT_GT(fixed, 0u) << c.name;

        // The browser's view down the line to the first row-less node and on by its one
        // action to the showdown.
        std::size_t target = 0;
        // Finds the first single-action node without a lean row. The search relies on one being
        // there, which is what the count above checks.
        while (!gto::tree_view::fixed_strategy(full.tree.nodes[target]) ||
               !gto::read_ev_row(lean.action_values, target).empty())
            ++target;
        // Both walkers take the same steps over equal trees, so wf.node stands for the position of
        // either one.
        gto::Walker wf(full), wl(lean);
        std::size_t views = 0;
        while (!gto::tree_view::is_showdown(full.tree.nodes[wf.node])) {
            const gto::Node& nd = full.tree.nodes[wf.node];
            if (gto::tree_view::fixed_strategy(nd)) {
                const gto::NodeView a = gto::build_node_view(wf, 0), b = gto::build_node_view(wl, 0);
                // Two empty lists would compare equal, so the reference has to contain values
                // first.
                ASSERT_FALSE(a.combo_action_evs.empty()) << c.name;
                EXPECT_EQ(a.combo_evs, b.combo_evs) << c.name << " node " << wf.node;
                EXPECT_EQ(a.combo_action_evs, b.combo_action_evs) << c.name << " node " << wf.node;
                ++views;
            }
            // Pre-order: toward the target, the child holding it is the last one at or before it.
            std::uint64_t next = 0;
            // A child's subtree runs from its own number up to the next sibling's. With children
            // at 1, 2 and 9 and a target of 5, the last child not past the target is 2. Once the
            // target is reached the loop does not run and next stays 0, the first action.
            for (std::size_t j = 0; j < nd.child_count && wf.node < target; ++j)
                if (gto::tree_view::child_of(full.tree, wf.node, nd, j) <= target) next = j;
            ASSERT_TRUE(gto::play(wf, next).ok());
            ASSERT_TRUE(gto::play(wl, next).ok());
        }
        // Makes sure the walk compared at least one single-action view before it came to the
        // showdown.
        EXPECT_GE(views, 1u) << c.name;
    }
}

}  // namespace
