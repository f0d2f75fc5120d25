// The CFR iteration against a plain recursive CFR with pairwise terminals, a river game
// whose equilibrium is known in closed form, the update flags, river buckets, pruning and
// thread-count independence.
#include "solver_fixtures.h"

#include "common/result.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/kernels.h"
#include "gto-engine/src/iso.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <map>
#include <thread>

namespace {

using namespace solver_fixtures;
using gto::Solver;

// ---------------------------------------------------------------------------------------
// Plain recursive CFR in double precision: terminals over every compatible pair, the
// same discount factors, updates post-order at the traverser's nodes.
struct ReferenceCfr {
    const Solver& s;  // tree, hands and board only
    std::map<std::size_t, std::vector<double>> regrets, sums;
    gto::DiscountState ds;

    std::vector<double> strategy(std::size_t node, std::size_t n, std::size_t hands) {
        auto& r = regrets[node];
        r.resize(n * hands, 0.0);
        std::vector<double> sig(n * hands);
        for (std::size_t h = 0; h < hands; ++h) {
            double t = 0;
            for (std::size_t a = 0; a < n; ++a) t += std::max(r[a * hands + h], 0.0);
            for (std::size_t a = 0; a < n; ++a) sig[a * hands + h] = t > 0 ? std::max(r[a * hands + h], 0.0) / t : 1.0 / n;
        }
        return sig;
    }

    std::array<std::vector<double>, 2> run(std::size_t node, const std::array<std::vector<double>, 2>& reach) {
        const gto::Node& nd = s.tree.nodes[node];
        std::array<std::vector<double>, 2> v{std::vector<double>(s.oop.size()), std::vector<double>(s.ip.size())};
        if (nd.kind == gto::NodeKind::Fold || nd.kind == gto::NodeKind::Showdown) {
            for (int p = 0; p < 2; ++p) {
                const auto& mine = list_of(s, Player(p));
                const auto& theirs = list_of(s, Player(1 - p));
                for (std::size_t h = 0; h < mine.size(); ++h)
                    for (std::size_t o = 0; o < theirs.size(); ++o) {
                        bool counts = false;
                        const double pay = terminal_payoff(s, node, Player(p), mine[h], theirs[o], counts);
                        if (counts) v[p][h] += pay * reach[1 - p][o];
                    }
            }
            return v;
        }
        const auto kids = s.tree.children(node);
        if (nd.kind == gto::NodeKind::Chance) {
            // Plain trees: one card per child, removed from both reaches; a pair that can
            // meet sees 52 − board − 4 cards.
            const gto::ChanceClasses& ch = s.tree.chance(node);
            double cards = 0;
            for (auto w : ch.weights) cards += w;
            for (std::size_t k = 0; k < kids.size(); ++k) {
                const Card c = ch.cards[k];
                auto r = reach;
                for (int p = 0; p < 2; ++p)
                    for (std::size_t h = 0; h < r[p].size(); ++h)
                        if (holds(list_of(s, Player(p))[h], c)) r[p][h] = 0;
                const auto cv = run(kids[k], r);
                for (int p = 0; p < 2; ++p)
                    for (std::size_t h = 0; h < v[p].size(); ++h)
                        if (!holds(list_of(s, Player(p))[h], c)) v[p][h] += cv[p][h];
            }
            for (auto& side : v)
                for (double& x : side) x /= cards - 4;
            return v;
        }
        const int p = int(nd.player);
        const std::size_t n = kids.size(), hp = reach[p].size();
        const auto sig = strategy(node, n, hp);
        std::vector<std::array<std::vector<double>, 2>> child(n);
        for (std::size_t a = 0; a < n; ++a) {
            auto r = reach;
            for (std::size_t h = 0; h < hp; ++h) r[p][h] *= sig[a * hp + h];
            child[a] = run(kids[a], r);
            for (std::size_t h = 0; h < hp; ++h) v[p][h] += sig[a * hp + h] * child[a][p][h];
            for (std::size_t h = 0; h < v[1 - p].size(); ++h) v[1 - p][h] += child[a][1 - p][h];
        }
        if (ds.traverser == 2 || ds.traverser == p) {
            auto& r = regrets[node];
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t h = 0; h < hp; ++h) {
                    double& x = r[a * hp + h];
                    x = (child[a][p][h] - v[p][h]) + x * (x > 0 ? ds.pos_discount : ds.neg_discount);
                }
            if (!ds.warmup) {
                auto& sm = sums[node];
                sm.resize(n * hp, 0.0);
                for (std::size_t a = 0; a < n; ++a)
                    for (std::size_t h = 0; h < hp; ++h)
                        sm[a * hp + h] = ds.strategy_weight * sm[a * hp + h] + reach[p][h] * sig[a * hp + h];
            }
        }
        return v;
    }
};

double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, double(std::fabs(x)));
    return m;
}

void expect_rows_near(const char* what, std::size_t node, const std::vector<float>& got,
                      const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size()) << what << " node " << node;
    const double tol = 1e-4 * (1.0 + max_abs(got));
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << " node " << node << " entry " << i;
}

void traverse_root(Solver& s, bool writes = true) {
    const auto w = [](const std::vector<WeightedCombo>& l) {
        std::vector<float> v;
        for (auto& h : l) v.push_back(h.weight);
        return v;
    };
    gto::WalkMode mode = gto::update_walk(s);
    mode.writes = writes;
    gto::cfr_traverse(s, 0, w(s.oop), w(s.ip), mode);
}

TEST(CfrTraverse, MatchesPlainRecursiveCfr) {
    struct Case {
        const char* name;
        float rake_rate, rake_cap;
        bool f16;
    } cases[] = {{"no rake", 0.0f, 0.0f, false}, {"rake 5% cap 3", 0.05f, 3.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s = build(chance_tree(c.rake_rate, c.rake_cap), polar_flop(), chance_oop(), chance_ip(), c.f16);
        ReferenceCfr ref{s, {}, {}, {}};
        testing::internal::CaptureStderr();
        // Float rounding differences grow by about ten times every ten iterations (regret
        // matching amplifies them), so compare after 10, with strategy sums from the start.
        for (int it = 0; it < 10; ++it) {
            ref.ds.iteration = std::uint64_t(it);
            gto::update_discounts(ref.ds);
            ref.ds.warmup = false;
            static_cast<gto::DiscountState&>(s) = ref.ds;
            ref.run(0, {weights(s.oop), weights(s.ip)});
            traverse_root(s);
        }
        testing::internal::GetCapturedStderr();
        for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
            if (s.tree.nodes[i].kind != gto::NodeKind::Decision) continue;
            if (s.tree.nodes[i].child_count == 1) {  // σ = 1 without rows or updates
                EXPECT_EQ(s.regrets.row_len(i) + s.strategy_sum.row_len(i), 0u) << i;
                continue;
            }
            expect_rows_near("regrets", i, gto::read_node(s.regrets, i), ref.regrets[i]);
            ref.sums[i].resize(ref.regrets[i].size(), 0.0);
            expect_rows_near("strategy sums", i, gto::read_node(s.strategy_sum, i), ref.sums[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Closed form: pot P, bet B, OOP value weight 1 and air weight 2, IP one bluff-catcher.
// IP calls P / (P + B); OOP bets all value and bluffs B / (P + B) of the value weight.

struct Frequencies {
    double value_bet, air_bet, call;
};

Frequencies polar_frequencies(const Solver& s) {
    auto ws = gto::workspace_pool().acquire();
    std::vector<float> root(2 * s.oop.size()), ip(2 * s.ip.size());
    gto::average_strategy_rows(s, 0, root, *ws);
    gto::average_strategy_rows(s, 2, ip, *ws);
    const std::size_t n = s.oop.size();
    // Hand 0 is the value hand, hands 1 and 2 the air.
    return {root[n + 0], (root[n + 1] * s.oop[1].weight + root[n + 2] * s.oop[2].weight) /
                             (s.oop[1].weight + s.oop[2].weight),
            ip[1 * s.ip.size() + 0]};
}

TEST(CfrSolve, PolarisedRiverReachesClosedForm) {
    struct Case {
        const char* name;
        int pot, bet;
        bool f16;
    } cases[] = {{"pot-sized bet", 100, 100, false}, {"half-pot bet", 100, 50, false}, {"pot-sized, 16-bit", 100, 100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s = build(polar_river_tree(c.pot, c.bet), polar_flop(),
                         hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}, {"4d5d", 1.0f}}), hands({{"AhAd", 1.0f}}), c.f16);
        testing::internal::CaptureStderr();
        float pct = 100.0f;
        int it = 0;
        while (it < 4000) {
            gto::run_iteration(s);
            if (++it % 50 == 0 && (pct = gto::compute_exploitability(s).percent) < 0.1f) break;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_LT(pct, 0.1f) << "after " << it << " iterations";
        const Frequencies f = polar_frequencies(s);
        const double P = c.pot, B = c.bet;
        EXPECT_NEAR(f.value_bet, 1.0, 0.02);
        EXPECT_NEAR(f.air_bet, 0.5 * B / (P + B), 0.02);  // bluff weight B/(P+B) spread over air weight 2
        EXPECT_NEAR(f.call, P / (P + B), 0.03);
    }
}

// ---------------------------------------------------------------------------------------
// Flags.

struct Snapshot {
    std::vector<std::vector<float>> regrets, sums;
};
Snapshot snapshot(const Solver& s) {
    Snapshot out;
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        out.regrets.push_back(gto::read_node(s.regrets, i));
        out.sums.push_back(gto::read_node(s.strategy_sum, i));
    }
    return out;
}

Solver warmed_chance_solver() {
    Solver s = build(chance_tree(0.05f, 3.0f), polar_flop(), chance_oop(), chance_ip());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 36; ++i) gto::run_iteration(s);
    testing::internal::GetCapturedStderr();
    return s;
}

TEST(CfrTraverse, FlagsSelectWhatChanges) {
    struct Case {
        const char* name;
        std::uint8_t traverser;
        bool warmup, evaluating;
        bool oop_regrets, ip_regrets, sums;  // which rows must change
    } cases[] = {
        {"traverser OOP", 0, false, false, true, false, true},
        {"traverser IP", 1, false, false, false, true, true},
        {"both", 2, false, false, true, true, true},
        {"warmup", 2, true, false, true, true, false},
        {"evaluating", 2, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Solver s = warmed_chance_solver();
        s.pos_discount = 0.9f, s.neg_discount = 0.5f, s.strategy_weight = 0.8f;
        s.traverser = c.traverser, s.warmup = c.warmup;
        const Snapshot before = snapshot(s);
        traverse_root(s, !c.evaluating);
        const Snapshot after = snapshot(s);
        bool changed_oop = false, changed_ip = false, changed_sums = false, changed_wrong_sums = false;
        for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
            if (s.tree.nodes[i].kind != gto::NodeKind::Decision) continue;
            const bool oop = s.tree.nodes[i].player == Player::Oop;
            const bool r = before.regrets[i] != after.regrets[i], sm = before.sums[i] != after.sums[i];
            (oop ? changed_oop : changed_ip) |= r;
            changed_sums |= sm;
            const bool updating = c.traverser == 2 || c.traverser == std::uint8_t(s.tree.nodes[i].player);
            changed_wrong_sums |= sm && !updating;
        }
        EXPECT_EQ(changed_oop, c.oop_regrets);
        EXPECT_EQ(changed_ip, c.ip_regrets);
        EXPECT_EQ(changed_sums, c.sums);
        EXPECT_FALSE(changed_wrong_sums);
    }
}

TEST(CfrTraverse, DcfrPlusWinsOverCfrPlus) {
    Solver a = warmed_chance_solver(), b = warmed_chance_solver();
    a.traverser = b.traverser = 2;
    a.pos_discount = b.pos_discount = 0.7f;
    a.dcfr_plus = true, a.cfr_plus = true;
    b.dcfr_plus = true, b.cfr_plus = false;
    traverse_root(a);
    traverse_root(b);
    EXPECT_EQ(gto::strategy_signature(a), gto::strategy_signature(b));
    for (std::size_t i = 0; i < a.tree.nodes.size(); ++i) {
        EXPECT_EQ(gto::read_node(a.regrets, i), gto::read_node(b.regrets, i)) << i;
        for (float x : gto::read_node(a.regrets, i)) EXPECT_GE(x, 0.0f);
    }
}

TEST(CfrTraverse, ByteStoreIsRefused) {
    Solver s = build(polar_river_tree(100, 100), polar_flop(), hands({{"9c9s", 1.0f}}), hands({{"AhAd", 1.0f}}));
    std::vector<std::vector<std::uint8_t>> rows(s.tree.nodes.size());
    std::vector<std::uint64_t> lens;
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) lens.push_back(s.strategy_sum.row_len(i));
    s.strategy_sum = gto::U8Rows::create(rows, lens).value();
    try {
        traverse_root(s);
        FAIL() << "stepping a byte store must panic";
    } catch (const norvik::Panic& p) {
        EXPECT_STREQ(p.what(), "RegretStore::U8 is display/export-only and cannot be stepped");
    }
}

// ---------------------------------------------------------------------------------------
// River buckets: a bucket's regret moves by the sum of its hands' instantaneous regrets and
// its strategy sum by the sum of their reaches times the bucket probability.

TEST(CfrTraverse, BucketedNodeSumsItsHands) {
    // Two IP catchers of equal strength (AhAd, AsAc) share a bucket; with target 1 every
    // IP hand is in bucket 0 (all IP hands are possible on the board).
    Solver s = build(polar_river_tree(100, 100), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}}),
                     hands({{"AhAd", 1.0f}, {"AsAc", 0.5f}}), false, 1);
    ASSERT_EQ(s.river_board.size(), s.tree.nodes.size());
    ASSERT_EQ(s.river_board[2], 0);
    const auto b = gto::lookup_river_buckets(s, 2, Player::Ip);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->count, 1);
    ASSERT_EQ(s.regrets.row_len(2), 2u);  // fold / call × one bucket

    s.traverser = 2, s.warmup = false, s.strategy_weight = 1.0f;
    // Expected from the per-hand values of an unbucketed twin of the same spot.
    Solver twin = build(polar_river_tree(100, 100), polar_flop(), hands({{"9c9s", 1.0f}, {"4c5c", 1.0f}}),
                        hands({{"AhAd", 1.0f}, {"AsAc", 0.5f}}));
    const std::vector<float> ro{1.0f, 1.0f}, ip_reach{1.0f, 0.5f};
    // OOP's uniform root strategy reaches node 2 with half of each hand.
    const std::vector<float> ro_bet{0.5f, 0.5f};
    const gto::ValuePair fold_v = gto::cfr_traverse(twin, 3, ro_bet, ip_reach, gto::evaluation_walk(twin));
    const gto::ValuePair call_v = gto::cfr_traverse(twin, 4, ro_bet, ip_reach, gto::evaluation_walk(twin));
    traverse_root(s);
    const std::vector<float> r = gto::read_node(s.regrets, 2), sm = gto::read_node(s.strategy_sum, 2);
    double inst_fold = 0, inst_call = 0;
    for (std::size_t h = 0; h < 2; ++h) {
        const double v = 0.5 * fold_v.ip[h] + 0.5 * call_v.ip[h];
        inst_fold += fold_v.ip[h] - v;
        inst_call += call_v.ip[h] - v;
    }
    EXPECT_NEAR(r[0], inst_fold, 1e-3);
    EXPECT_NEAR(r[1], inst_call, 1e-3);
    EXPECT_FLOAT_EQ(sm[0], 0.5f * 1.5f);  // bucket reach 1 + 0.5, probability 1/2
    EXPECT_FLOAT_EQ(sm[1], 0.5f * 1.5f);
}

// ---------------------------------------------------------------------------------------
// Pruning: at iteration 30 an action no hand plays with the threshold is skipped and its
// child contributes zeros; at 32 (a multiple of the interval) and at 29 nothing is.

TEST(CfrTraverse, PruningSkipsRareActionsOffTheInterval) {
    struct Case {
        std::uint64_t iteration;
        float bet_regret;  // OOP's bet regret after one update from -1
    } cases[] = {
        // Check is played with probability 1, so v = check value = 100 (win the pot of 100).
        // Unpruned, betting is worth 0.5 × 100 (fold) + 0.5 × 200 (call) = 150.
        {30, (0.0f - 100.0f) + -1.0f},
        {32, (150.0f - 100.0f) + -1.0f},
        {29, (150.0f - 100.0f) + -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iteration);
        Solver s = build(polar_river_tree(100, 100), polar_flop(), hands({{"9c9s", 1.0f}}), hands({{"AhAd", 1.0f}}));
        write_node(s.regrets, 0, std::vector<float>{5.0f, -1.0f});
        s.prune_threshold = 0.01f;
        s.iteration = c.iteration;
        s.traverser = 0;
        s.pos_discount = s.neg_discount = 1.0f;
        traverse_root(s);
        const std::vector<float> r = gto::read_node(s.regrets, 0);
        EXPECT_FLOAT_EQ(r[1], c.bet_regret);
        EXPECT_FLOAT_EQ(r[0], 5.0f);  // check: (100 − 100) + 5
    }
}

// ---------------------------------------------------------------------------------------
// Thread-count independence on a real flop tree (turn and river chance nodes nest).

gto::TreeBuildConfig small_config() {
    gto::TreeBuildConfig cfg;
    for (gto::StreetSizing* st : {&cfg.flop, &cfg.turn, &cfg.river}) {
        st->oop_bets = {0.5f};
        st->ip_bets = {0.5f};
        st->max_raises = 0;
    }
    cfg.starting_pot = 100;
    cfg.effective_stack = 300;
    cfg.rake_rate = 0.05f;
    cfg.rake_cap = 3.0f;
    return cfg;
}

// The strategy signature after a few iterations, and the exploitability check's figure (the
// bits of its percent) on the result: neither may depend on how the walks were scheduled.
std::pair<std::uint64_t, float> signature_at(int threads, const std::vector<Card>& flop) {
    tbb::task_arena arena(threads);
    return arena.execute([&] {
        auto tree = gto::build_tree_iso(small_config(), flop);
        Solver s = build(std::move(tree.value()), flop,
                         hands({{"AhKh", 1.0f}, {"QcQd", 1.0f}, {"8s7s", 0.7f}, {"JdTd", 1.0f}, {"5c5s", 0.5f}}),
                         hands({{"AcKd", 1.0f}, {"9s9d", 1.0f}, {"Th8h", 0.8f}, {"6c6s", 1.0f}, {"QsJs", 1.0f}}));
        testing::internal::CaptureStderr();
        // Strategy sums from the first iteration on (no warm-up), so a few iterations do.
        for (int i = 0; i < 6; ++i) {
            gto::update_discounts(s);
            s.warmup = false;
            traverse_root(s);
            s.iteration += 1;
        }
        testing::internal::GetCapturedStderr();
        return std::pair{gto::strategy_signature(s), gto::compute_exploitability(s).percent};
    });
}

// The solver keeps its strategy sums player by player; the same solve on sums in node order
// ends with the same rows, signature and exploitability, in both storages.
TEST(CfrSolve, StrategySumLayoutDoesNotChangeTheSolve) {
    const std::vector<Card> flop = cards({"Kc", "7h", "2d"});
    for (const bool f16 : {false, true}) {
        const auto make = [&] {
            auto tree = gto::build_tree_iso(small_config(), flop);
            return build(std::move(tree.value()), flop, hands({{"AhKh", 1.0f}, {"QcQd", 1.0f}, {"8s7s", 0.7f}}),
                         hands({{"AcKd", 1.0f}, {"9s9d", 1.0f}, {"Th8h", 0.8f}}), f16);
        };
        Solver grouped = make(), plain = make();
        const gto::RowOffsets& offsets =
            f16 ? grouped.strategy_sum.f16()->offsets : grouped.strategy_sum.f32()->offsets;
        // Every OOP row lies before every IP row.
        std::uint64_t last_oop_end = 0, first_ip = ~0ull;
        for (std::size_t n = 0; n < grouped.tree.nodes.size(); ++n) {
            const std::uint64_t len = grouped.strategy_sum.row_len(n);
            if (len == 0) continue;
            const std::uint64_t at = f16 ? grouped.strategy_sum.f16()->start(n) : grouped.strategy_sum.f32()->start(n);
            if (grouped.tree.nodes[n].player == Player::Oop)
                last_oop_end = std::max(last_oop_end, at + len);
            else
                first_ip = std::min(first_ip, at);
        }
        ASSERT_NE(first_ip, ~0ull);
        EXPECT_LE(last_oop_end, first_ip) << f16;
        if (f16)
            plain.strategy_sum = gto::HalfRegrets(offsets);
        else
            plain.strategy_sum = gto::ConcurrentRegrets(offsets);
        run_dcfr(grouped, 5);
        run_dcfr(plain, 5);
        EXPECT_EQ(gto::strategy_signature(grouped), gto::strategy_signature(plain)) << f16;
        for (std::size_t n = 0; n < grouped.tree.nodes.size(); ++n)
            ASSERT_EQ(gto::read_node(grouped.strategy_sum, n), gto::read_node(plain.strategy_sum, n)) << n << " " << f16;
        testing::internal::CaptureStderr();
        const float a = gto::compute_exploitability(grouped).percent, b = gto::compute_exploitability(plain).percent;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(a, b) << f16;
    }
}

TEST(CfrSolve, SignatureDoesNotDependOnThreadCount) {
    const std::vector<Card> flop = cards({"Kc", "7h", "2d"});
    const auto one = signature_at(1, flop);
    EXPECT_EQ(signature_at(2, flop), one);
    EXPECT_EQ(signature_at(8, flop), one);
}

// The iteration's walk runs a river-level chance node's classes on one thread, folding each
// into the sums as it ends, and fans out open above it; a walk that only reads keeps
// isolated parallel classes. Both give the same values, bit for bit.
TEST(CfrTraverse, ValuesDoNotDependOnHowTheClassesFanOut) {
    const std::vector<Card> flop = cards({"Kc", "7h", "2d"});
    tbb::task_arena arena(4);
    arena.execute([&] {
        auto tree = gto::build_tree_iso(small_config(), flop);
        Solver s = build(std::move(tree.value()), flop,
                         hands({{"AhKh", 1.0f}, {"QcQd", 1.0f}, {"8s7s", 0.7f}, {"JdTd", 1.0f}, {"5c5s", 0.5f}}),
                         hands({{"AcKd", 1.0f}, {"9s9d", 1.0f}, {"Th8h", 0.8f}, {"6c6s", 1.0f}, {"QsJs", 1.0f}}));
        run_dcfr(s, 6);
        std::vector<float> ro, ri;
        for (const auto& h : s.oop) ro.push_back(h.weight);
        for (const auto& h : s.ip) ri.push_back(h.weight);
        for (std::uint8_t t : {0, 1, 2}) {
            SCOPED_TRACE(int(t));
            s.traverser = t;
            const gto::ValuePair read = gto::cfr_traverse(s, 0, ro, ri, gto::evaluation_walk(s));
            const gto::ValuePair updated = gto::cfr_traverse(s, 0, ro, ri, gto::update_walk(s));
            ASSERT_EQ(read.oop.size(), updated.oop.size());
            ASSERT_EQ(read.ip.size(), updated.ip.size());
            EXPECT_EQ(std::memcmp(read.oop.data(), updated.oop.data(), read.oop.size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(read.ip.data(), updated.ip.data(), read.ip.size() * sizeof(float)), 0);
        }
    });
}

// A thread that ends takes its idle workspaces with it; the pool forgets its list once
// another thread joins, and a lease returned on a living thread is reused there.
TEST(WorkspacePool, EndedThreadsGiveBackTheirLists) {
    gto::WorkspacePool pool;
    for (int i = 0; i < 3; ++i) std::thread([&] { (void)pool.acquire(); }).join();
    gto::Workspace* first = nullptr;
    {
        auto ws = pool.acquire();
        first = &*ws;
    }
    EXPECT_EQ(pool.thread_lists(), 1u);
    auto again = pool.acquire();
    EXPECT_EQ(&*again, first);
}

// Leases on one thread stack up in its one workspace: an inner lease starts above what the
// outer one holds, leaves it untouched, and its room is the outer lease's next allocation.
TEST(WorkspacePool, NestedLeasesStackOnTheThreadsWorkspace) {
    gto::WorkspacePool pool;
    auto outer = pool.acquire();
    std::span<float> kept = outer->floats(1000);
    std::fill(kept.begin(), kept.end(), 7.0f);
    const float* inner_start = nullptr;
    // Sizes that fit the current chunk, and one that needs a chunk of its own.
    for (std::size_t n : {std::size_t(10), std::size_t(5000), std::size_t(1) << 19}) {
        auto inner = pool.acquire();
        EXPECT_EQ(&*inner, &*outer);
        EXPECT_EQ(inner->leases(), 2u);
        std::span<float> scratch = inner->floats(n);
        EXPECT_TRUE(scratch.data() >= kept.data() + kept.size() || scratch.data() + n <= kept.data());
        std::fill(scratch.begin(), scratch.end(), -1.0f);
        if (n == 10) inner_start = scratch.data();
    }
    EXPECT_EQ(outer->leases(), 1u);
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](float x) { return x == 7.0f; }));
    EXPECT_EQ(outer->floats(10).data(), inner_start);
    // An open lease keeps its workspace through a clear.
    pool.clear();
    EXPECT_EQ(outer->leases(), 1u);
}

TEST(WorkspacePoolDeathTest, OuterLeaseEndingFirstAborts) {
    EXPECT_DEATH(
        {
            gto::Workspace ws;
            auto first = std::make_unique<gto::WorkspacePool::Lease>(ws);
            auto second = std::make_unique<gto::WorkspacePool::Lease>(ws);
            first.reset();
        },
        "workspace lease 1 of 2 ended first");
}

}  // namespace
