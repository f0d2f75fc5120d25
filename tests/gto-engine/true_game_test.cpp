// The engine's figures against the deal-enumerating reference, which shares none of its
// arithmetic: values, best responses, exploitability, per-hand EVs and equities, on plain
// and suit-isomorphic trees, with and without rake, at 1 and 8 threads.
#include "deal_reference.h"
#include "walker_fixtures.h"

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/chance.h"
#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/node_view.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

using namespace walker_fixtures;
using gto::Solver;

// A pot of 100: "within 1e-4 of the pot" is 0.01 chips, or 0.01 percentage points.
constexpr double kPotTol = 0.01;

gto::TreeBuildConfig small_config(float rake_rate, float rake_cap) {
    gto::TreeBuildConfig cfg;
    cfg.flop.oop_bets = {0.5f};
    cfg.flop.ip_bets = {0.5f};
    cfg.river.oop_bets = {0.75f};
    cfg.river.ip_bets = {0.5f};
    cfg.starting_pot = 100;
    cfg.effective_stack = 200;
    cfg.rake_rate = rake_rate;
    cfg.rake_cap = rake_cap;
    return cfg;
}

// Every image of the hands under permutations of the suits the flop lacks, with the same
// weight: ranges the suit-isomorphic tree accepts.
std::vector<WeightedCombo> symmetric(std::vector<WeightedCombo> base, const std::vector<Card>& flop) {
    std::vector<int> absent;
    for (int s = 0; s < 4; ++s)
        if (std::none_of(flop.begin(), flop.end(), [&](Card c) { return poker_eval::card_suit(c) == s; }))
            absent.push_back(s);
    std::vector<int> perm = absent;
    std::set<std::pair<int, int>> seen;
    std::vector<WeightedCombo> out;
    for (const WeightedCombo& h : base) {
        std::vector<int> p = absent;
        do {
            auto map = [&](Card c) {
                int s = poker_eval::card_suit(c);
                for (std::size_t i = 0; i < absent.size(); ++i)
                    if (absent[i] == s) {
                        s = p[i];
                        break;
                    }
                return poker_eval::make_card(poker_eval::card_rank(c), s);
            };
            const Card a = map(h.c1), b = map(h.c2);
            if (seen.insert({std::min(a, b), std::max(a, b)}).second) out.push_back({h.weight, a, b});
        } while (std::next_permutation(p.begin(), p.end()));
    }
    return out;
}

Solver solve(Tree tree, const std::vector<Card>& flop, std::vector<WeightedCombo> oop, std::vector<WeightedCombo> ip,
             int iterations, int threads = 8) {
    tbb::task_arena arena(threads);
    return arena.execute([&] {
        return solved(std::move(tree), flop, std::move(oop), std::move(ip), iterations);
    });
}

std::vector<float> weights_of(const std::vector<WeightedCombo>& l) {
    std::vector<float> w;
    for (const auto& h : l) w.push_back(h.weight);
    return w;
}

void expect_rows_near(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t h = 0; h < got.size(); ++h) EXPECT_NEAR(got[h], want[h], tol) << what << " hand " << h;
}

// Root values, both best responses and the exploitability against the reference.
void expect_root_figures_match(Solver& s, const char* name) {
    SCOPED_TRACE(name);
    const deal_ref::Spot spot = deal_ref::spot_of(s);
    const deal_ref::Profile avg = deal_ref::average_profile(s);
    const deal_ref::ProfileValues ref = deal_ref::profile_values(spot, avg);
    EXPECT_NEAR(s.compatible_weight, ref.compatible_weight, 1e-9 * ref.compatible_weight);
    // Per-hand counterfactual values scale with the opponent's weight.
    const double wo = ref.compatible_weight / std::max(1e-9, double(s.oop.size()));
    const gto::ValuePair v = gto::evaluate_tree_values(s, 0, weights_of(s.oop), weights_of(s.ip));
    expect_rows_near(v.oop, ref.oop, kPotTol * std::max(1.0, wo), "values oop");
    expect_rows_near(v.ip, ref.ip, kPotTol * std::max(1.0, wo), "values ip");
    for (Player r : {Player::Oop, Player::Ip}) {
        const deal_ref::BestResponse br = deal_ref::best_response(spot, r, avg);
        EXPECT_NEAR(gto::compute_best_response(s, r), br.value, kPotTol) << int(r);
        expect_rows_near(gto::best_response_values(s, 0, r, weights_of(s.oop), weights_of(s.ip)), br.hands,
                         kPotTol * std::max(1.0, wo), "best response");
    }
    const gto::Exploitability x = gto::compute_exploitability(s);
    const deal_ref::Exploitability rx = deal_ref::exploitability(spot, avg);
    EXPECT_NEAR(x.value_oop, rx.value_oop, kPotTol);
    EXPECT_NEAR(x.value_ip, rx.value_ip, kPotTol);
    EXPECT_NEAR(x.percent, rx.percent, kPotTol);
}

TEST(TrueGame, AcesAgainstKingsCheckedDownPayThePotByTheirOdds) {
    gto::TreeBuildConfig cfg;  // no bet sizes: every street is checked through
    cfg.starting_pot = 100;
    cfg.effective_stack = 100;
    const std::vector<Card> flop = cards({"2c", "7d", "9h"});
    Solver s = solve(gto::build_tree(cfg, flop).value(), flop, hands({{"AcAd", 1.0f}}), hands({{"KhKs", 1.0f}}), 1);
    const gto::RootValues v = gto::root_values(s);
    EXPECT_NEAR(v.oop + v.ip, 100.0, 1e-3);
    const deal_ref::ProfileValues ref = deal_ref::profile_values(deal_ref::spot_of(s), deal_ref::uniform_profile(s.tree));
    EXPECT_NEAR(v.oop, ref.value_oop, 1e-3);
    EXPECT_NEAR(v.oop, 91.6162, 1e-3);  // AA's share of the 45 × 44 runouts, counted one by one
    // Checked through, everything below the flop is one runout subtree, valued in one step.
    ASSERT_EQ(s.runouts.roots.size(), 1u);
    EXPECT_EQ(s.tree.nodes[s.runouts.roots[0].node].kind, gto::NodeKind::Chance);
}

TEST(TrueGame, PlainTreeFiguresMatchTheDealCount) {
    struct Case {
        const char* name;
        float rake_rate, rake_cap;
        int threads;
    } cases[] = {{"no rake, 8 threads", 0.0f, 0.0f, 8}, {"rake 5% cap 3, 1 thread", 0.05f, 3.0f, 1},
                 {"rake 5% cap 3, 8 threads", 0.05f, 3.0f, 8}};
    for (const Case& c : cases) {
        Solver s = solve(chance_tree(c.rake_rate, c.rake_cap), polar_flop(), chance_oop(), chance_ip(), 20, c.threads);
        tbb::task_arena arena(c.threads);
        arena.execute([&] { expect_root_figures_match(s, c.name); });
    }
}

TEST(TrueGame, IsoTreeFiguresMatchTheDealCount) {
    for (float rake : {0.0f, 0.05f}) {
        const std::vector<Card> flop = cards({"Ks", "7s", "2d"});
        const auto oop = symmetric(hands({{"AsQs", 1.0f}, {"AhKh", 0.8f}, {"7h7c", 0.6f}, {"QcJc", 1.0f}}), flop);
        const auto ip = symmetric(hands({{"KcQc", 1.0f}, {"9s8s", 0.7f}, {"AdAh", 0.5f}, {"2c2h", 1.0f}}), flop);
        // Float rounding lets the strategies of suit twins drift apart slowly, and the iso
        // combine reads one twin for the other; a few iterations keep that drift far below
        // the tolerance, so the comparison sees the chance arithmetic itself.
        Solver s = solve(gto::build_tree_iso(small_config(rake, 3.0f), flop).value(), flop, oop, ip, 20);
        ASSERT_TRUE(s.tree.iso);
        expect_root_figures_match(s, rake > 0 ? "iso, raked" : "iso, unraked");
    }
}

// Per-hand EVs and equities at nodes along a line, through the walker and node views.
TEST(TrueGame, NodeViewEvsAndEquitiesMatchTheDealCount) {
    const std::vector<Card> flop = cards({"Ks", "7s", "2d"});
    const auto oop = symmetric(hands({{"AsQs", 1.0f}, {"AhKh", 0.8f}, {"7h7c", 0.6f}, {"QcJc", 1.0f}}), flop);
    const auto ip = symmetric(hands({{"KcQc", 1.0f}, {"9s8s", 0.7f}, {"AdAh", 0.5f}, {"2c2h", 1.0f}}), flop);
    struct Tree2 {
        const char* name;
        bool iso;
    } trees[] = {{"plain", false}, {"iso", true}};
    for (const Tree2& t : trees) {
        SCOPED_TRACE(t.name);
        const auto cfg = small_config(0.05f, 3.0f);
        Solver s = solve(t.iso ? gto::build_tree_iso(cfg, flop).value() : gto::build_tree(cfg, flop).value(), flop, oop,
                         ip, 15);
        gto::compute_evs(s);
        const deal_ref::Spot spot = deal_ref::spot_of(s);
        const deal_ref::Profile avg = deal_ref::average_profile(s);
        struct Line {
            const char* name;
            std::vector<gto::ActionEdge> edges;
            std::vector<const char*> board;  // turn and river
            deal_ref::Line ref;
            Player player;
        };
        // The turn 3h and river 5c deal into classes whose representative is another suit on
        // the iso tree (clubs and hearts are interchangeable on this flop).
        const Line lines[] = {
            {"root", {}, {}, {}, Player::Oop},
            {"after a check", {x()}, {}, {0}, Player::Ip},
            {"facing a flop bet", {b(50)}, {}, {1}, Player::Ip},
            {"turn after bet and call", {b(50), c()}, {"3h"}, {1, 1, card("3h")}, Player::Oop},
            {"river after checks", {x(), x(), x(), x()}, {"3h", "5c"}, {0, 0, card("3h"), 0, 0, card("5c")}, Player::Oop},
        };
        for (const Line& l : lines) {
            SCOPED_TRACE(l.name);
            std::vector<const char*> b{"Ks", "7s", "2d"};
            b.insert(b.end(), l.board.begin(), l.board.end());
            gto::NavBoard nb;
            for (std::size_t i = 0; i < b.size(); ++i) nb[i] = card(b[i]);
            gto::CardSwaps swaps;
            auto w = gto::navigate(s, l.edges, nb, swaps);
            ASSERT_TRUE(w.ok()) << w.error();
            ASSERT_EQ(deal_ref::line_node(spot, l.ref), w->node);
            const gto::NodeView v = gto::build_node_view(*w, 100);
            ASSERT_EQ(v.player, l.player);
            const std::vector<double> evs = deal_ref::line_evs(spot, avg, l.ref, l.player);
            const std::vector<double> eqs = deal_ref::line_equities(spot, avg, l.ref, l.player);
            const auto& list = l.player == Player::Oop ? s.oop : s.ip;
            for (std::size_t h = 0; h < v.combos.size(); ++h) {
                // The view speaks of real cards: find the real hand in the player's list.
                std::size_t real = list.size();
                for (std::size_t j = 0; j < list.size(); ++j)
                    if (std::set<Card>{list[j].c1, list[j].c2} == std::set<Card>{v.combos[h][0], v.combos[h][1]}) real = j;
                ASSERT_LT(real, list.size());
                if (v.reach[h] <= 0.0f) continue;
                EXPECT_NEAR(v.combo_evs[h], evs[real], kPotTol) << "hand " << h;
                EXPECT_NEAR(v.combo_equity[h], eqs[real], 1e-4) << "hand " << h;
            }
        }
    }
}

// The same spot on the iso and on the plain tree: both are the true game, so their root
// values differ by at most the two solves' exploitabilities, add up to the pot without
// rake, and the reference measures the iso solution's exploitability as the engine does.
TEST(TrueGame, IsoAndPlainTreesSolveTheSameGame) {
    struct Flop {
        const char* name;
        std::vector<Card> flop;
    } flops[] = {{"monotone", cards({"As", "Ts", "6s"})},
                 {"two-tone", cards({"Ks", "7s", "2d"})},
                 {"rainbow", cards({"Qc", "8d", "4h"})}};
    for (const Flop& f : flops) {
        SCOPED_TRACE(f.name);
        const auto oop = symmetric(hands({{"AhAd", 1.0f}, {"KhQh", 1.0f}, {"9c8c", 0.8f}}), f.flop);
        const auto ip = symmetric(hands({{"KcKd", 1.0f}, {"QdJd", 1.0f}, {"AcTh", 0.5f}}), f.flop);
        const auto cfg = small_config(0.0f, 0.0f);
        Solver iso = solve(gto::build_tree_iso(cfg, f.flop).value(), f.flop, oop, ip, 40);
        Solver plain = solve(gto::build_tree(cfg, f.flop).value(), f.flop, oop, ip, 40);
        const gto::Exploitability xi = gto::compute_exploitability(iso), xp = gto::compute_exploitability(plain);
        const double slack = (xi.percent + xp.percent) / 100.0 * 100.0 + 1e-3;  // in chips of the 100 pot
        EXPECT_NEAR(xi.value_oop, xp.value_oop, slack);
        EXPECT_NEAR(xi.value_ip, xp.value_ip, slack);
        EXPECT_NEAR(xi.value_oop + xi.value_ip, 100.0, 1e-3);
        EXPECT_NEAR(xp.value_oop + xp.value_ip, 100.0, 1e-3);
        const deal_ref::Exploitability rx = deal_ref::exploitability(deal_ref::spot_of(iso), deal_ref::average_profile(iso));
        EXPECT_NEAR(xi.percent, rx.percent, kPotTol);
    }
}

TEST(TrueGame, RangesThatSuitSwapsDoNotPreserveAreNotIsomorphic) {
    const std::vector<Card> flop = cards({"Ks", "7s", "2d"});
    const auto sym = symmetric(hands({{"AhKh", 1.0f}, {"QcJd", 0.5f}}), flop);
    EXPECT_TRUE(gto::ranges_suit_symmetric(flop, sym, sym));
    auto skewed = sym;
    skewed[1].weight = 0.25f;
    EXPECT_FALSE(gto::ranges_suit_symmetric(flop, sym, skewed));
    EXPECT_FALSE(gto::ranges_suit_symmetric(flop, hands({{"AhKh", 1.0f}}), sym));
    // The engine refuses an iso tree over them rather than solve another game.
    testing::internal::CaptureStderr();
    auto r = gto::from_live(gto::build_tree_iso(small_config(0, 0), flop).value(), flop, sym, skewed, evaluator(),
                            false, 0, true);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "iso tree over ranges that are not suit-symmetric");
}

}  // namespace

namespace {

// Suit twins meet the same values in another order; summed in f64 and rounded once they
// stay equal, so an iso solve keeps their strategies equal instead of drifting apart.
TEST(TrueGame, SuitTwinsKeepEqualStrategiesOnTheIsoTree) {
    const std::vector<Card> flop = cards({"Ks", "7s", "2d"});
    const auto oop = symmetric(hands({{"AsQs", 1.0f}, {"AhKh", 0.8f}, {"7h7c", 0.6f}, {"QcJc", 1.0f}}), flop);
    const auto ip = symmetric(hands({{"KcQc", 1.0f}, {"9s8s", 0.7f}, {"AdAh", 0.5f}, {"2c2h", 1.0f}}), flop);
    Solver s = solve(gto::build_tree_iso(small_config(0.05f, 3.0f), flop).value(), flop, oop, ip, 100);
    const int c = poker_eval::card_suit(card("2c")), h = poker_eval::card_suit(card("2h"));
    double worst = 0.0;
    for (std::size_t node = 0; node < s.tree.size() && s.tree.nodes[node].kind != gto::NodeKind::Chance; ++node) {
        if (s.tree.nodes[node].kind != gto::NodeKind::Decision) continue;
        const Player p = s.tree.nodes[node].player;
        const auto& perm = s.suit_swaps[gto::index_of(p)].of(c, h);
        const std::vector<float> sigma = gto::average_strategy(s, node);
        const std::size_t a = s.tree.nodes[node].child_count;
        for (std::size_t x = 0; x < perm.size(); ++x)
            for (std::size_t j = 0; j < a; ++j)
                worst = std::max(worst, double(std::fabs(sigma[x * a + j] - sigma[perm[x] * a + j])));
    }
    EXPECT_LT(worst, 1e-6);
    std::printf("twin strategy gap after 100 iterations: %.3g\n", worst);
}

}  // namespace
