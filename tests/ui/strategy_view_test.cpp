// The strategy browser in the window: a small spot solved here, its root grid and NEXT
// rows; a click on a row steps into it and the view is the engine's for that line.
#include "tests/ui/harness.h"
#include "src/app/browser.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

namespace norvik::ui {
namespace {

void load_solved(Harness& h) {
    auto in = norvik::testing::small_solver_input(30);
    h.app.tree_config = in.config.clone();
    for (size_t i = 0; i < 3; ++i) h.app.board[i] = in.flop[i];
    h.app.game = norvik::testing::solve_small_spot(std::move(in));
    h.app.renavigate = true;
    h.frames(2);
}

gto::NodeView engine_view(const SolverApp& app) {
    gto::NavBoard nav{};
    for (size_t i = 0; i < 5; ++i) nav[i] = app.board[i];
    gto::CardSwaps swaps;
    auto w = gto::navigate(*app.game, app.browsed_line, nav, swaps);
    EXPECT_TRUE(w.ok());
    return gto::build_node_view(w.value(), line_figures(app.tree_config, app.browsed_line).pot);
}

TEST(StrategyView, ClickingAnActionRowStepsIntoItAndTheViewIsTheEngines) {
    Harness h;
    load_solved(h);
    ASSERT_TRUE(h.app.current_node);
    EXPECT_NE(probe().find("cell AA"), nullptr);
    auto root = *h.app.current_node;
    ASSERT_GE(root.actions.size(), 2u);
    std::vector<float> mix = gto::compute_action_mix(root);
    // Each row steps into its own action; Back returns to the root.
    for (size_t a = 0; a < root.actions.size(); ++a) {
        std::string label = action_row_label(root.actions[a].first, mix[a]);
        h.click(label.c_str());
        ASSERT_EQ(h.app.browsed_line.size(), 1u) << label;
        EXPECT_EQ(h.app.browsed_line[0], root.actions[a].first) << label;
        ASSERT_TRUE(h.app.current_node) << label;
        gto::NodeView want = engine_view(h.app);
        EXPECT_EQ(h.app.current_node->strategy, want.strategy) << label;
        EXPECT_EQ(h.app.current_node->combo_evs, want.combo_evs) << label;
        EXPECT_EQ(h.app.current_node->combo_equity, want.combo_equity) << label;
        EXPECT_NE(h.app.current_node->player, root.player) << label;
        h.click("↶ Back");
        EXPECT_TRUE(h.app.browsed_line.empty()) << label;
    }
}

TEST(StrategyView, ModesSwitchAndPinningAClassFillsTheInspector) {
    Harness h;
    load_solved(h);
    struct Case { const char* label; GridMode mode; };
    for (Case k : {Case{"EV", GridMode::Ev}, Case{"Equity", GridMode::Equity}, Case{"Strategy", GridMode::Strategy}}) {
        h.click(k.label);
        EXPECT_EQ(h.app.browser.mode, k.mode) << k.label;
    }
    h.click("cell AA");
    EXPECT_EQ(h.app.browser.pinned, (std::pair{0, 0}));
    h.click("cell AA");
    EXPECT_FALSE(h.app.browser.pinned);
}

}  // namespace
}  // namespace norvik::ui

namespace norvik::ui {
namespace {

// Check, check ends the flop: the line card says Turn and, once a turn card is on the
// board, the grid is the turn node the engine reaches for that line and board.
TEST(StrategyView, ATurnCardOnTheBoardRenavigatesToTheTurnNode) {
    Harness h;
    load_solved(h);
    for (int step = 0; step < 2; ++step) {
        auto v = *h.app.current_node;
        std::vector<float> mix = gto::compute_action_mix(v);
        ASSERT_EQ(v.actions[0].first.kind.tag, gto::ActionKind::Check);
        h.click(action_row_label(v.actions[0].first, mix[0]).c_str());
    }
    ASSERT_EQ(h.app.browsed_line.size(), 2u);
    EXPECT_EQ(line_figures(h.app.tree_config, h.app.browsed_line).street, 1);
    auto turns = gto::navigate_runout(*h.app.game, h.app.browsed_line, {}, 3);
    ASSERT_FALSE(turns.empty());
    h.app.board[3] = turns[0];
    h.app.renavigate = true;
    h.frames(2);
    ASSERT_TRUE(h.app.current_node);
    gto::NodeView want = engine_view(h.app);
    EXPECT_EQ(h.app.current_node->strategy, want.strategy);
    EXPECT_EQ(h.app.current_node->player, gto::Player::Oop);
    EXPECT_FALSE(want.strategy.empty());
}

}  // namespace
}  // namespace norvik::ui
