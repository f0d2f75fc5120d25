// The line-frequency cache over a small spot solved here, counted against the solved tree
// itself: one entry per decision node that the board's cards let the browser reach, and
// each entry the node view's mix. Also the line card's rewind cut.
#include "src/app/browser.h"
#include "src/app/line_frequencies.h"
#include "src/app/solver_app.h"
#include "tests/src/solve/solve_fixtures.h"

#include "gto-engine/src/node_view.h"

#include <gtest/gtest.h>

namespace norvik {
namespace {

using gto::tree_view::is_decision;

// The flop checked through: the first generated action twice, into the turn.
BrowseLine check_check(const TreeConfig& config) {
    BrowseLine line;
    LineState s = initial_line_state(config);
    for (int i = 0; i < 2; ++i) {
        auto a = generated_actions(s, config)[0];
        line.push_back(a);
        s = apply_action(s, a.kind.tag, a.amount);
    }
    return line;
}

// Decision nodes from `node` down to the next chance node, by the tree's own children.
size_t decisions_before_chance(const gto::Solver& g, uint64_t node) {
    const gto::Node& n = g.tree.nodes.at(node);
    if (n.kind == gto::NodeKind::Chance) return 0;
    if (!is_decision(n)) return 0;
    size_t count = 1;
    gto::Walker w(g);
    w.node = node;
    for (uint64_t c = 0; c < gto::list_node_actions(g, node).size(); ++c) {
        gto::Walker step = w;
        if (gto::play(step, c).ok()) count += decisions_before_chance(g, step.node);
    }
    return count;
}

// The small spot with no raise at all (the last raise all-in would add one all-in raise):
// fewer lines to count.
SolverInput spot_input() {
    SolverInput in = testing::small_solver_input(20);
    in.config.last_raise_is_all_in = false;
    return in;
}

struct Solved {
    SolverInput in = spot_input();
    std::shared_ptr<const gto::Solver> shared = std::make_shared<gto::Solver>(testing::solve_small_spot(in));
    const gto::Solver& game = *shared;
};
Solved& solved() {
    static Solved s;
    return s;
}

TEST(LineFrequencies, AnEntryPerNavigableLineAndEachTheNodeViewsMix) {
    const auto& in = solved().in;
    const gto::Solver& game = solved().game;
    // Flop only (no turn card): every flop decision node and nothing else.
    LineFrequencies map;
    BrowseLine line;
    gto::NavBoard board{};
    navigate_action_path(game, in.config, board, initial_line_state(in.config), line, map);
    size_t flop = decisions_before_chance(game, 0);
    EXPECT_GT(flop, 3u);
    EXPECT_EQ(map.size(), flop);
    for (const auto& [l, f] : map) {
        gto::CardSwaps swaps;
        auto w = gto::navigate(game, l, board, swaps);
        ASSERT_TRUE(w.ok());
        LineState s = replay_line(in.config, l);
        gto::NodeView v = gto::build_node_view(w.value(), s.pot + s.contrib[0] + s.contrib[1]);
        EXPECT_EQ(f.freqs, gto::compute_action_mix(v));
        ASSERT_EQ(f.actions.size(), v.actions.size());
        for (size_t a = 0; a < v.actions.size(); ++a) EXPECT_EQ(f.actions[a], v.actions[a].first);
        // Each row's generated action is the solved node's own.
        auto gen = generated_actions(s, in.config);
        ASSERT_EQ(gen.size(), f.actions.size());
        for (size_t a = 0; a < gen.size(); ++a) EXPECT_TRUE(row_frequency(&f, a, gen[a]).has_value());
    }
    // With a turn card: each flop line that reaches the turn adds the turn's decision nodes
    // under that card.
    auto turns = gto::navigate_runout(game, std::vector{to_engine_edge(available_actions(initial_line_state(in.config), in.config)[0])},
                                      board, 3);
    ASSERT_TRUE(turns.empty());  // a check does not end the flop
    const BrowseLine cc = check_check(in.config);
    turns = gto::navigate_runout(game, cc, board, 3);
    ASSERT_FALSE(turns.empty());
    board[3] = turns[0];
    LineFrequencies with_turn;
    line.clear();
    navigate_action_path(game, in.config, board, initial_line_state(in.config), line, with_turn);
    size_t want = flop;
    for (const auto& [l, f] : map)
        for (size_t a = 0; a < f.actions.size(); ++a) {
            BrowseLine child = l;
            child.push_back(generated_actions(replay_line(in.config, l), in.config)[a]);
            LineState cs = replay_line(in.config, child);
            if (cs.outcome != kLineOpen || cs.street != 1) continue;
            gto::CardSwaps swaps;
            auto w = gto::navigate(game, child, board, swaps);
            ASSERT_TRUE(w.ok());
            want += decisions_before_chance(game, w.value().node);
        }
    EXPECT_GT(want, flop);
    EXPECT_EQ(with_turn.size(), want);
    // A stop request ends the walk at once.
    std::atomic<bool> stop{true};
    LineFrequencies none;
    line.clear();
    navigate_action_path(game, in.config, board, initial_line_state(in.config), line, none, &stop);
    EXPECT_TRUE(none.empty());
}

// With empty raise lists, a cap of one and the last raise all-in, the tree builder still
// builds the all-in raise: the generated actions of every solved decision node (flop,
// turn and river of one runout) are the node's own, so no line is reachable only by NEXT.
TEST(LineFrequencies, TheForcedAllInRaiseWithoutSizesIsGenerated) {
    SolverInput in = testing::small_solver_input(3);
    ASSERT_TRUE(in.config.last_raise_is_all_in);
    ASSERT_EQ(in.config.max_raises_per_street, 1u);
    const gto::Solver game = testing::solve_small_spot(in);
    gto::NavBoard board{};
    board[3] = poker_eval::parse_card("3s").value();
    board[4] = poker_eval::parse_card("9h").value();
    LineFrequencies map;
    BrowseLine line;
    navigate_action_path(game, in.config, board, initial_line_state(in.config), line, map);
    size_t flop = 0, forced = 0;
    std::array<size_t, 3> streets{};
    for (const auto& [l, f] : map) {
        LineState s = replay_line(in.config, l);
        ++streets[s.street];
        auto gen = generated_actions(s, in.config);
        ASSERT_EQ(gen.size(), f.actions.size()) << l.size();
        for (size_t a = 0; a < gen.size(); ++a) {
            EXPECT_TRUE(same_action(gen[a], f.actions[a])) << a;
            if (gen[a].kind.tag == gto::ActionKind::Raise) ++forced;
        }
        if (s.street == 0) ++flop;
    }
    // The flop's nodes counted in the solved tree itself; later streets are reached.
    EXPECT_EQ(flop, decisions_before_chance(game, 0));
    EXPECT_GT(streets[1], 0u);
    EXPECT_GT(streets[2], 0u);
    EXPECT_GT(forced, 0u);
}

TEST(LineFrequencies, TheBuildRunsOffTheCallingThreadAndCarriesItsGeneration) {
    const auto& in = solved().in;
    const gto::Solver& game = solved().game;
    auto shared = solved().shared;
    auto b = start_line_frequency_build(shared, in.config, {}, 7);
    LineFrequencyResult r;
    for (int i = 0; i < 2000 && b.rx->try_recv(r) != RecvStatus::Value; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r.generation, 7u);
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.map->size(), decisions_before_chance(game, 0));
    // The thread let go of the game before it reported.
    EXPECT_EQ(shared.use_count(), 2);  // here and in the fixture
}

void frame(SolverApp& app) {
    FrameHost host;
    app.begin_frame(host);
    app.end_frame(host, {});
}

AppOptions quiet_options();

// Without time to wait, the node view arrives on a later frame (the placeholder shows
// meanwhile); a view a newer navigation replaced is dropped, as is one for a game that is
// gone.
TEST(LineFrequencies, TheNodeViewIsBuiltOffTheFrameAndAStaleOneIsDropped) {
    SolverApp app(quiet_options());
    const auto& in = solved().in;
    app.tree_config = in.config.clone();
    for (size_t i = 0; i < 3; ++i) app.board[i] = in.flop[i];
    app.game.hold(testing::solve_small_spot(spot_input()), in.config.clone());
    app.node_view_wait = std::chrono::milliseconds(0);
    app.renavigate = true;
    frame(app);
    auto wait_view = [&] {
        for (int i = 0; i < 2000 && !app.current_node; ++i) {
            frame(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    wait_view();
    ASSERT_TRUE(app.current_node);
    EXPECT_FALSE(app.node_view_pending());
    EXPECT_EQ(app.current_node->player, gto::Player::Oop);
    // Step into the first action, then at once back to the root before any frame drains:
    // the root's view is what shows.
    auto first = app.current_node->actions[0].first;
    app.browsed_line = {first};
    app.renavigate = true;
    frame(app);
    uint64_t stepped = app.node_view_generation;
    app.browsed_line.clear();
    app.renavigate = true;
    frame(app);
    EXPECT_GT(app.node_view_generation, stepped);
    wait_view();
    ASSERT_TRUE(app.current_node);
    EXPECT_EQ(app.current_node->player, gto::Player::Oop);
    // A new spot while a view is built: nothing arrives for the game that is gone.
    app.browsed_line = {first};
    app.renavigate = true;
    frame(app);
    app.new_spot();
    for (int i = 0; i < 50; ++i) {
        frame(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(app.current_node);
    EXPECT_FALSE(app.node_view_pending());
}

// A build whose board changes before it reports is dropped and built again for the new
// board; without a game the cache is the empty map at once.
TEST(LineFrequencies, AStaleCacheBuildIsDroppedAndRebuilt) {
    SolverApp app(quiet_options());
    app.request_line_frequencies();
    ASSERT_TRUE(app.line_frequencies);
    EXPECT_TRUE(app.line_frequencies->empty());
    const auto& in = solved().in;
    app.tree_config = in.config.clone();
    for (size_t i = 0; i < 3; ++i) app.board[i] = in.flop[i];
    app.game.hold(testing::solve_small_spot(spot_input()), in.config.clone());
    app.node_view_wait = std::chrono::minutes(1);
    frame(app);  // the new game makes the empty map stale
    EXPECT_FALSE(app.line_frequencies);
    app.request_line_frequencies();
    ASSERT_TRUE(app.line_frequency_build);
    uint64_t first = app.line_frequency_generation;
    const BrowseLine cc = check_check(in.config);
    app.board[3] = gto::navigate_runout(*app.game, cc, {}, 3).at(0);
    frame(app);  // the running build is for the old board
    EXPECT_FALSE(app.line_frequency_build);
    EXPECT_GT(app.line_frequency_generation, first);
    app.request_line_frequencies();
    for (int i = 0; i < 2000 && !app.line_frequencies; ++i) {
        frame(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(app.line_frequencies);
    EXPECT_TRUE(app.line_frequencies->contains(cc));  // the turn's root: built for the new board
}

AppOptions quiet_options() {
    AppOptions o;
    o.load_settings = [] { return Settings{}; };
    o.quit_process = [] {};
    return o;
}

// The line card's rewind: check, bet 900, call on the flop and a turn check; a click on
// the bet (position 1) keeps check and bet; a click on the last step keeps the line.
TEST(LineFrequencies, RewindCutKeepsTheClickedStep) {
    SolverApp app(quiet_options());
    using K = gto::ActionKind;
    auto e = [](K::Tag t, int32_t amount, gto::Player p) {
        gto::ActionEdge x;
        x.kind.tag = t;
        x.amount = amount;
        x.player = p;
        return x;
    };
    const auto O = gto::Player::Oop, I = gto::Player::Ip;
    std::vector line{e(K::Check, 0, O), e(K::Bet, 900, I), e(K::Call, 900, O), e(K::Check, 0, O)};
    app.browsed_line = line;
    rewind_to_step(app, 3);
    EXPECT_EQ(app.browsed_line, line);
    EXPECT_TRUE(app.renavigate);
    app.renavigate = false;
    app.focused_action = line[0];
    rewind_to_step(app, 1);
    EXPECT_EQ(app.browsed_line, (std::vector{line[0], line[1]}));
    EXPECT_TRUE(app.renavigate);
    EXPECT_EQ(app.focused_action, line[0]);  // the focus stays
    TreeConfig c{};
    c.starting_pot = 1800;
    LineState s = replay_line(c, app.browsed_line);
    EXPECT_EQ(s.to_act, 0);  // OOP's decision facing the bet
    EXPECT_EQ(s.contrib[1] - s.contrib[0], 900);
}

}  // namespace
}  // namespace norvik
