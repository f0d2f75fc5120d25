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
    EXPECT_EQ(ev_colour(0), equity_colour(0.5f));
    EXPECT_EQ(equity_colour(1.0f), (BrowserRgb{40, 220, 40}));
}

TEST(Browser, BandsOfHalfAPointOrLessAreSkipped) {
    std::vector<float> mix{0.005f, 0.0051f, 0.0f, 0.9899f};
    EXPECT_EQ(painted_segments(mix), (std::vector<size_t>{1, 3}));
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

}  // namespace
}  // namespace norvik
