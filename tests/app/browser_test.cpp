// The browser's logic: line figures, the SPR of the smaller stack, colour ramps, bands.
#include "src/app/browser.h"

#include <gtest/gtest.h>

namespace norvik {
namespace {

gto::ActionEdge edge(gto::ActionKind::Tag tag, int32_t amount, gto::Player p, uint32_t pct = 0) {
    gto::ActionEdge e;
    e.kind = {tag, pct};
    e.amount = amount;
    e.player = p;
    return e;
}

TEST(Browser, LineFigures) {
    TreeConfig c{};
    c.starting_pot = 1000;
    c.effective_stack = 1000;
    using K = gto::ActionKind;
    const auto O = gto::Player::Oop, I = gto::Player::Ip;
    struct Case {
        const char* name;
        std::vector<gto::ActionEdge> line;
        int32_t pot;
        std::array<int32_t, 2> stacks;
        int32_t to_call;
        uint8_t street, to_act, outcome;
    };
    std::vector<Case> cases = {
        {"root", {}, 1000, {1000, 1000}, 0, 0, 0, 3},
        {"bet", {edge(K::Bet, 500, O, 50)}, 1500, {500, 1000}, 500, 0, 1, 3},
        {"bet call: turn", {edge(K::Bet, 500, O, 50), edge(K::Call, 500, I)}, 2000, {500, 500}, 0, 1, 0, 3},
        {"bet fold", {edge(K::Bet, 500, O, 50), edge(K::Fold, 0, I)}, 1500, {500, 1000}, 500, 0, 2, 0},
    };
    for (const auto& k : cases) {
        LineFigures f = line_figures(c, k.line);
        EXPECT_EQ(f.pot, k.pot) << k.name;
        EXPECT_EQ(f.stacks, k.stacks) << k.name;
        EXPECT_EQ(f.street, k.street) << k.name;
        EXPECT_EQ(f.outcome, k.outcome) << k.name;
        if (k.outcome == 3) {
            EXPECT_EQ(f.to_act, k.to_act) << k.name;
            EXPECT_EQ(f.to_call, k.to_call) << k.name;
        }
    }
}

TEST(Browser, SprIsTheSmallerStackOverThePotAndZeroWithoutAPot) {
    struct Case { std::array<int32_t, 2> stacks; int32_t pot; double spr; };
    for (Case k : {Case{{1000, 1000}, 1000, 1.0}, Case{{500, 1000}, 2000, 0.25}, Case{{900, 100}, 400, 0.25},
                   Case{{1000, 1000}, 0, 0.0}})
        EXPECT_DOUBLE_EQ(stack_to_pot(k.stacks, k.pot), k.spr) << k.pot;
}

TEST(Browser, EvRampEndsAndEquityRamp) {
    EXPECT_EQ(ev_colour(50), (BrowserRgb{40, 220, 40}));
    EXPECT_EQ(ev_colour(500), (BrowserRgb{40, 220, 40}));
    EXPECT_EQ(ev_colour(-50), (BrowserRgb{220, 40, 40}));
    EXPECT_EQ(ev_colour(0), (BrowserRgb{40, 90, 40}));
    EXPECT_EQ(ev_colour(25), (BrowserRgb{40, 155, 40}));
    EXPECT_EQ(ev_colour(-25), (BrowserRgb{155, 40, 40}));
    EXPECT_EQ(equity_colour(0.0f), (BrowserRgb{200, 40, 40}));
    EXPECT_EQ(equity_colour(1.0f), (BrowserRgb{0, 220, 40}));
    EXPECT_EQ(equity_colour(2.0f), (BrowserRgb{0, 220, 40}));
}

TEST(Browser, BandsOfHalfAPointOrLessAreSkipped) {
    std::vector<float> mix{0.005f, 0.0051f, 0.0f, 0.9899f};
    EXPECT_EQ(painted_segments(mix), (std::vector<size_t>{1, 3}));
    // A 0.2 % band on a 40-point cell is 0.08 points wide: skipped, and the next band
    // starts where the last painted one ended.
    auto bands = painted_bands(std::vector<float>{0.5f, 0.002f, 0.498f}, 40.0f);
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0].index, 0u);
    EXPECT_FLOAT_EQ(bands[0].width, 20.0f);
    EXPECT_EQ(bands[1].index, 2u);
    EXPECT_FLOAT_EQ(bands[1].x, 20.0f);
    // One class that checks 100 %: one band over the whole cell; nothing without a total.
    bands = painted_bands(std::vector<float>{1.0f, 0.0f}, 40.0f);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_FLOAT_EQ(bands[0].width, 40.0f);
    EXPECT_TRUE(painted_bands(std::vector<float>{0.0f, 0.0f}, 40.0f).empty());
    // The inspector's 160-point bar: 0.33/0.33/0.34 gives three bands of about 53 points.
    bands = painted_bands(std::vector<float>{0.33f, 0.33f, 0.34f}, 160.0f);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_NEAR(bands[2].width, 54.4f, 1e-3);
}

TEST(Browser, ActionColours) {
    using K = gto::ActionKind;
    const auto O = gto::Player::Oop;
    EXPECT_EQ(action_colour(edge(K::Fold, 0, O)), (BrowserRgb{94, 97, 104}));
    EXPECT_EQ(action_colour(edge(K::Check, 0, O)), (BrowserRgb{47, 168, 114}));
    EXPECT_EQ(action_colour(edge(K::Bet, 1, O, 50)), (BrowserRgb{212, 167, 62}));
    EXPECT_EQ(action_colour(edge(K::Bet, 1, O, 75)), (BrowserRgb{224, 122, 46}));
    EXPECT_EQ(action_colour(edge(K::Bet, 1, O, 150)), (BrowserRgb{196, 74, 58}));
    EXPECT_EQ(action_colour(edge(K::Raise, 1, O, 60)), (BrowserRgb{196, 58, 82}));
}

TEST(Browser, LineFiguresAtTheEdges) {
    TreeConfig c{};
    c.starting_pot = 1000;
    c.effective_stack = 1000;
    using K = gto::ActionKind;
    const auto O = gto::Player::Oop, I = gto::Player::Ip;
    // Three streets checked through: a river showdown, nobody to act, nothing to call.
    std::vector<gto::ActionEdge> line;
    for (int s = 0; s < 3; ++s) line.push_back(edge(K::Check, 0, O)), line.push_back(edge(K::Check, 0, I));
    LineFigures f = line_figures(c, line);
    EXPECT_EQ(f.outcome, kLineShowdown);
    EXPECT_EQ(f.street, 2);
    EXPECT_EQ(f.to_act, kNobody);
    EXPECT_EQ(f.to_call, 0);
    EXPECT_EQ(f.pot, 1000);
    // A fold: nobody to act, to call 0 (the chip reads "—").
    f = line_figures(c, std::vector{edge(K::Bet, 500, O, 50), edge(K::Fold, 0, I)});
    EXPECT_EQ(f.to_act, kNobody);
    EXPECT_EQ(f.to_call, 0);
    // No pot at all: SPR 0, never a division by zero.
    c.starting_pot = 0;
    f = line_figures(c, {});
    EXPECT_EQ(f.pot, 0);
    EXPECT_EQ(f.spr, 0.0);
    // The node line drops a last step that ended the hand.
    c.starting_pot = 1000;
    EXPECT_EQ(node_line(c, std::vector{edge(K::Bet, 500, O, 50), edge(K::Fold, 0, I)}).size(), 1u);
    EXPECT_EQ(node_line(c, std::vector{edge(K::Bet, 500, O, 50)}).size(), 1u);
}

// The STACKS arithmetic: S = 9100, P0 = 1800; flop bet 900 and call, then OOP bets 2000 on
// the turn: pot 3600, earlier 900, OOP 6200 and IP 8200 behind; SPR is the smaller over
// the pot now. An odd growth of the pot truncates.
TEST(Browser, StacksBehindAndSprOfThePartsExample) {
    TreeConfig c{};
    c.starting_pot = 1800;
    c.effective_stack = 9100;
    using K = gto::ActionKind;
    const auto O = gto::Player::Oop, I = gto::Player::Ip;
    std::vector line{edge(K::Bet, 900, O, 50), edge(K::Call, 900, I), edge(K::Bet, 2000, O, 56)};
    LineState s = replay_line(c, line);
    EXPECT_EQ(s.pot, 3600);
    EXPECT_EQ(remaining_stacks(c, s), (std::array<int32_t, 2>{6200, 8200}));
    LineFigures f = line_figures(c, line);
    EXPECT_EQ(f.pot, 5600);
    EXPECT_EQ(f.to_call, 2000);
    EXPECT_DOUBLE_EQ(f.spr, 6200.0 / 5600.0);
    LineState odd;
    odd.pot = 1801;
    EXPECT_EQ(remaining_stacks(c, odd), (std::array<int32_t, 2>{9100, 9100}));
    odd.pot = 1800 + 2 * 9200;  // more than a stack: shown as 0
    EXPECT_EQ(remaining_stacks(c, odd), (std::array<int32_t, 2>{0, 0}));
}

TEST(Browser, FocusToggle) {
    using K = gto::ActionKind;
    const auto O = gto::Player::Oop;
    auto bet = edge(K::Bet, 500, O, 50), check = edge(K::Check, 0, O);
    bet.display = "Bet 500";
    std::optional<gto::ActionEdge> focus;
    toggle_focus(focus, bet);
    EXPECT_EQ(focus, bet);  // focus
    toggle_focus(focus, check);
    EXPECT_EQ(focus, check);  // another row moves it in one click
    toggle_focus(focus, check);
    EXPECT_FALSE(focus);  // the same row again clears it
    // The focus set from the explorer's step ("Bet 50%") is cleared by a click on the
    // node's own row for that action, which is the row drawn highlighted.
    auto relabelled = bet;
    relabelled.display = "Bet 50%";
    toggle_focus(focus, relabelled);
    toggle_focus(focus, bet);
    EXPECT_FALSE(focus);
    // Highlight: only an equal action (kind, player, amount within the builder's rounding
    // chip), never the nearest amount.
    std::vector<gto::ActionEdge> acts{check, edge(K::Bet, 333, O, 33), edge(K::Bet, 750, O, 75)};
    EXPECT_EQ(focused_index(edge(K::Bet, 751, O, 75), acts), 2u);
    EXPECT_FALSE(focused_index(edge(K::Bet, 500, O, 50), acts));
    EXPECT_FALSE(focused_index(edge(K::Bet, 333, gto::Player::Ip, 33), acts));
    EXPECT_FALSE(focused_index(std::nullopt, acts));
}

gto::ClassCombo combo(std::vector<float> strategy, std::vector<float> evs, float reach, float equity) {
    gto::ClassCombo c;
    c.strategy = std::move(strategy);
    c.action_evs = std::move(evs);
    c.reach = reach;
    c.equity = equity;
    return c;
}

TEST(Browser, InspectorValuesAndSort) {
    // A node facing a bet: fold, call, raise. Hand EVs in chips; the fold's EV is minus what
    // the hand committed.
    auto a = combo({0.0f, 0.5f, 0.5f}, {-300, 100, 300}, 1.0f, 0.6f);
    auto b = combo({1.0f, 0.0f, 0.0f}, {-300, -200, -400}, 0.5f, 0.2f);
    struct Case {
        const char* name;
        const gto::ClassCombo& c;
        std::optional<size_t> focus;
        bool zero;
        std::optional<float> play, ev;
    };
    const std::optional<size_t> fold = 0;
    std::vector<Case> cases = {
        {"no focus: strategy-weighted EV", a, std::nullopt, false, std::nullopt, 200.0f},
        {"call focused", a, 1, false, 0.5f, 100.0f},
        {"call focused, zero baseline", a, 1, true, 0.5f, 400.0f},
        {"fold focused, zero baseline reads 0", b, 0, true, 1.0f, 0.0f},
        {"focus past the lists", a, 7, false, std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        ComboValues v = combo_values(k.c, k.focus, fold, k.zero, 0);
        EXPECT_EQ(v.play, k.play) << k.name;
        EXPECT_EQ(v.ev, k.ev) << k.name;
        EXPECT_EQ(v.weight, k.c.reach) << k.name;
    }
    // No Fold at the node: the baseline adds the committed chips.
    EXPECT_EQ(combo_values(combo({1.0f}, {50}, 1, 0.5f), 0, std::nullopt, true, 250).ev, 300.0f);
    // No strategy at all: no EV.
    EXPECT_FALSE(combo_values(combo({}, {}, 1, 0.5f), std::nullopt, std::nullopt, false, 0).ev);

    // Sort: stable, ties keep their order, rows without a key last in both directions.
    std::vector<ComboValues> rows(4);
    rows[0].ev = 1.0f, rows[1].ev = std::nullopt, rows[2].ev = 3.0f, rows[3].ev = 1.0f;
    for (size_t i = 0; i < 4; ++i) rows[i].equity = float(i) / 10, rows[i].weight = 1.0f;
    EXPECT_EQ(sort_combo_rows(rows, 4, true), (std::vector<size_t>{2, 0, 3, 1}));
    EXPECT_EQ(sort_combo_rows(rows, 4, false), (std::vector<size_t>{0, 3, 2, 1}));
    EXPECT_EQ(sort_combo_rows(rows, 3, true), (std::vector<size_t>{3, 2, 1, 0}));
    EXPECT_EQ(sort_combo_rows(rows, 1, true), (std::vector<size_t>{0, 1, 2, 3}));  // all equal
    EXPECT_EQ(sort_combo_rows(rows, 2, true), (std::vector<size_t>{0, 1, 2, 3}));  // no PLAY% keys
    EXPECT_EQ(sort_combo_rows(rows, 0, true), (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(Browser, StrategyGroupsByKindAndPotShare) {
    using K = gto::ActionKind;
    const auto O = gto::Player::Oop;
    std::vector acts{edge(K::Check, 0, O), edge(K::Bet, 1, O, 50), edge(K::Bet, 1, O, 51), edge(K::Bet, 1, O, 100),
                     edge(K::Bet, 1, O, 101), edge(K::Raise, 1, O, 60), edge(K::Fold, 0, O)};
    std::vector<float> mix{0.1f, 0.2f, 0.05f, 0.15f, 0.3f, 0.12f, 0.08f};
    auto g = strategy_groups(mix, acts);
    EXPECT_FLOAT_EQ(g[0], 0.08f);
    EXPECT_FLOAT_EQ(g[1], 0.1f);
    EXPECT_FLOAT_EQ(g[2], 0.2f);
    EXPECT_FLOAT_EQ(g[3], 0.2f);
    EXPECT_FLOAT_EQ(g[4], 0.3f);
    EXPECT_FLOAT_EQ(g[5], 0.12f);
}

}  // namespace
}  // namespace norvik
