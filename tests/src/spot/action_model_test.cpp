/*
 * Checks which actions a player is offered at a point of a hand, with their labels and chip
 * amounts, and how applying one changes the hand. Most tests start from a config's initial state,
 * ask for the available actions, pick one by its label and apply it, so deeper spots are reached
 * by offered actions only. The config is handed over with each call and is not part of the state,
 * which lets a test change a size or cap and ask the same state again. A recursive walk later does
 * this for every line of two configs and checks the stack limits.
 */
#include "src/spot/action_model.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace {

using norvik::ActionEdge;
using norvik::ActionKind;
using norvik::LineState;
using norvik::Player;
using norvik::TreeConfig;

// One expected action. The player is not part of it, because all actions offered at one point
// belong to the same player, who is passed once for the whole list.
struct Want {
    ActionKind::Tag tag;
    uint32_t pct;
    const char* label;
    const char* display;
    int32_t amount;
};

// Order counts as well as content. On a size mismatch the ASSERT leaves this helper before got is
// indexed out of range, but the calling test goes on.
void expect_actions(const std::vector<ActionEdge>& got, std::vector<Want> want, Player player, const char* where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << where << " #" << i);
        EXPECT_EQ(got[i].kind, (ActionKind{want[i].tag, want[i].pct}));
        EXPECT_EQ(got[i].label, want[i].label);
        EXPECT_EQ(got[i].display, want[i].display);
        EXPECT_EQ(got[i].amount, want[i].amount);
        EXPECT_EQ(got[i].player, player);
    }
}

// The state is taken by value, so the caller's copy stays as it was. An unknown label is recorded
// as a failure and the state comes back unchanged, so later failures in the same test may only
// follow from that one.
LineState play(LineState s, const TreeConfig& c, const std::string& label) {
    for (const ActionEdge& e : norvik::available_actions(s, c))
        if (e.label == label) return norvik::apply_action(s, e.kind.tag, e.amount);
    ADD_FAILURE() << "no action " << label;
    return s;
}

TEST(ActionModel, DefaultConfigFlopLine) {
    TreeConfig c;
    LineState s = norvik::initial_line_state(c);
    // The bets are shares of the starting pot of 1800: 40% is 720 and 80% is 1440.
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Check, 0, "X", "Check", 0},
                    {ActionKind::Bet, 40, "B40", "Bet 40%", 720},
                    {ActionKind::Bet, 80, "B80", "Bet 80%", 1440}},
                   Player::Oop, "root");

    s = play(s, c, "B40");
    // A raise is sized on the pot after the call: 1800 + 720 + 720 = 3240, of which 60% is 1944.
    // With the 720 to call that makes 2664.
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Fold, 0, "F", "Fold", 0},
                    {ActionKind::Call, 0, "C", "Call 720", 720},
                    {ActionKind::Raise, 60, "R60", "Raise to 2664", 2664}},
                   Player::Ip, "facing 720");

    s = play(s, c, "R60");
    EXPECT_EQ(s.raises, 1u);
    // The raise reaching the cap of two is all-in: OOP's remaining 8380 chips.
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Fold, 0, "F", "Fold", 0},
                    {ActionKind::Call, 0, "C", "Call 1944", 1944},
                    {ActionKind::Raise, 60, "R60", "Raise to 8380 (all-in)", 8380}},
                   Player::Oop, "facing the raise");

    // The amount is what the player adds now, so OOP's 8380 on top of the earlier 720 gives the
    // full stack of 9100. IP has 9100 - 2664 = 6436 left, just the call, and so gets no raise.
    s = play(s, c, "R60");
    EXPECT_EQ(s.contrib[0], 9100);
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Fold, 0, "F", "Fold", 0}, {ActionKind::Call, 0, "C", "Call 6436 (all-in)", 6436}},
                   Player::Ip, "facing the all-in");

    // An all-in call on the flop moves to the turn with nothing behind: nobody can act.
    s = play(s, c, "C");
    EXPECT_EQ(s.street, 1);
    EXPECT_EQ(s.pot, 1800 + 2 * 9100);
    EXPECT_TRUE(norvik::available_actions(s, c).empty());
}

TEST(ActionModel, BetSizingRules) {
    // River, nothing to call, pot 10000 and 3000 chips behind the actor.
    TreeConfig river;
    river.effective_stack = 7100;  // 7100 - (10000 - 1800) / 2 = 3000 behind
    // The river is set by hand and not played out. Only street and pot change, and the chips
    // behind follow from the pot, because each player is taken to have paid half of its growth.
    LineState on_river = norvik::initial_line_state(river);
    on_river.street = 2;
    on_river.pot = 10000;
    // Flop with a pot of 3000 and 3000 behind: a 75% bet is exactly 75% of the stack.
    TreeConfig small;
    small.starting_pot = 3000;
    small.effective_stack = 3000;
    const LineState on_flop = norvik::initial_line_state(small);

    const Want check{ActionKind::Check, 0, "X", "Check", 0};
    // In the first case 20% of 10000 is 2000, or 67% of the 3000 behind, and stays. 25% is 2500,
    // or 83%, and becomes 3000; 33% would be 3300, is capped to the same 3000 and is dropped, so
    // the smaller size keeps its label. The last two cases fix the comparison: 2250 of 3000 is
    // exactly 75%, and reaching the threshold is enough.
    struct Case {
        const char* what;
        bool river;
        const char* sizes;
        float threshold;
        std::vector<Want> want;
    } cases[] = {
        {"83% of the stack becomes all-in, the duplicate is dropped", true, "20,25,33", 75.0f,
         {check, {ActionKind::Bet, 20, "B20", "Bet 20%", 2000}, {ActionKind::Bet, 25, "B25", "Bet 3000 (all-in)", 3000}}},
        {"a bet above the stack is capped and all-in", true, "45", 100.0f,
         {check, {ActionKind::Bet, 45, "B45", "Bet 3000 (all-in)", 3000}}},
        {"threshold 100 never converts", true, "20,29", 100.0f,
         {check, {ActionKind::Bet, 20, "B20", "Bet 20%", 2000}, {ActionKind::Bet, 29, "B29", "Bet 29%", 2900}}},
        {"size 0 gives nothing", true, "0", 75.0f, {check}},
        {"threshold 0 makes every bet all-in; the 0 is no size", true, "0,20", 0.0f,
         {check, {ActionKind::Bet, 20, "B20", "Bet 3000 (all-in)", 3000}}},
        {"exactly 75% with threshold 75 is all-in", false, "75", 75.0f,
         {check, {ActionKind::Bet, 75, "B75", "Bet 3000 (all-in)", 3000}}},
        {"exactly 75% with threshold 76 stays", false, "75", 76.0f,
         {check, {ActionKind::Bet, 75, "B75", "Bet 75%", 2250}}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so sizes and threshold do not carry over to the next one.
        TreeConfig cfg = c.river ? river : small;
        (c.river ? cfg.river_bets : cfg.flop_bets) = {c.sizes, c.sizes};
        cfg.auto_all_in_threshold = c.threshold;
        expect_actions(norvik::available_actions(c.river ? on_river : on_flop, cfg), c.want, Player::Oop, c.what);
    }
}

TEST(ActionModel, RaiseRulesAndAllInThreshold) {
    TreeConfig c;
    c.max_raises_per_street = 0;  // no cap: only the stacks limit raising
    c.flop_raises = {"60,1000,2000", "60,1000,2000"};
    LineState s = play(norvik::initial_line_state(c), c, "B40");
    // 1000% and 2000% both exceed the stack: one all-in entry, the duplicate dropped.
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Fold, 0, "F", "Fold", 0},
                    {ActionKind::Call, 0, "C", "Call 720", 720},
                    {ActionKind::Raise, 60, "R60", "Raise to 2664", 2664},
                    {ActionKind::Raise, 1000, "R1000", "Raise to 9100 (all-in)", 9100}},
                   Player::Ip, "no cap");

    c.flop_raises = {"", ""};
    c.max_raises_per_street = 1;  // the first raise is the last one: all-in, as the tree builds it without sizes
    s = play(norvik::initial_line_state(c), c, "B40");
    // The percentage in this label is worked out backwards from the stack, against the pot with
    // the bet but without the call: 1800 + 720 = 2520. 9100 / 2520 is 3.61, hence 361.
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Fold, 0, "F", "Fold", 0},
                    {ActionKind::Call, 0, "C", "Call 720", 720},
                    {ActionKind::Raise, 361, "R361", "Raise to 9100 (all-in)", 9100}},  // 9100 / 2520 of pot
                   Player::Ip, "empty raise list");
    c.last_raise_is_all_in = false;  // without the rule an empty list offers no raise
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Fold, 0, "F", "Fold", 0}, {ActionKind::Call, 0, "C", "Call 720", 720}}, Player::Ip,
                   "empty raise list, no forced all-in");
}

TEST(ActionModel, DonkSizesOnLaterStreets) {
    TreeConfig c;
    // There is one donk text and not one per player, since only OOP can lead into the previous
    // aggressor.
    c.turn_donks = "25";
    // IP bets the flop, OOP calls: OOP leads into IP with the donk sizes.
    LineState s = play(play(play(norvik::initial_line_state(c), c, "X"), c, "B40"), c, "C");
    ASSERT_EQ(s.street, 1);
    // 0 is OOP, 1 is IP and 2 means that nobody bet. The pot is now 3240, so the 25% donk is 810.
    EXPECT_EQ(s.prev_aggressor, 1);
    EXPECT_EQ(s.pot, 1800 + 2 * 720);
    expect_actions(norvik::available_actions(s, c),
                   {{ActionKind::Check, 0, "X", "Check", 0}, {ActionKind::Bet, 25, "B25", "Bet 25%", 810}},
                   Player::Oop, "donk");
    // An empty donk list leaves only the check; it does not fall back on the turn's bet sizes.
    c.turn_donks = "";
    expect_actions(norvik::available_actions(s, c), {{ActionKind::Check, 0, "X", "Check", 0}}, Player::Oop,
                   "no donks");

    // Nobody bet the flop, or OOP was the aggressor: the turn bet sizes apply.
    for (const char* first : {"X", "B40"}) {
        LineState t = norvik::initial_line_state(c);
        // Either both check, or OOP bets and IP calls. The donk list is still empty here, so the
        // two bets found below can only come from the turn's ordinary sizes.
        t = std::string(first) == "X" ? play(play(t, c, "X"), c, "X") : play(play(t, c, "B40"), c, "C");
        ASSERT_EQ(t.street, 1) << first;
        auto got = norvik::available_actions(t, c);
        ASSERT_EQ(got.size(), 3u) << first;
        EXPECT_EQ(got[1].label, "B40") << first;
    }
}

TEST(ActionModel, StreetsCloseAndHandsEnd) {
    TreeConfig c;
    LineState s = play(play(norvik::initial_line_state(c), c, "X"), c, "X");
    EXPECT_EQ(s.street, 1);
    EXPECT_EQ(s.pot, 1800);
    // Closing a street moves the contributions into the pot and sets them to zero, and OOP acts
    // first again. A check-through leaves the pot at 1800.
    EXPECT_EQ(s.contrib, (std::array<int32_t, 2>{0, 0}));
    EXPECT_EQ(s.to_act, 0);
    EXPECT_EQ(s.prev_aggressor, 2);

    s = play(play(s, c, "X"), c, "X");
    s = play(play(s, c, "X"), c, "B40");
    EXPECT_EQ(s.contrib[1], 720);
    s = play(s, c, "C");
    EXPECT_EQ(s.outcome, 2);  // the river closed: showdown, contributions kept
    EXPECT_EQ(s.to_act, 2);
    // The sum covers pot and contributions together, so it holds whichever of them carries the
    // last 1440 chips.
    EXPECT_EQ(s.pot + s.contrib[0] + s.contrib[1], 1800 + 1440);
    EXPECT_EQ(norvik::apply_action(s, ActionKind::Bet, 5), s);  // nobody to act: unchanged

    // IP folds to the bet, so the outcome is 0, the index of OOP, who is left in the hand. to_act
    // 2 means that nobody can act.
    LineState f = play(play(norvik::initial_line_state(c), c, "B80"), c, "F");
    EXPECT_EQ(f.outcome, 0);
    EXPECT_EQ(f.to_act, 2);
    EXPECT_TRUE(norvik::available_actions(f, c).empty());
}

// Size texts are read as the solve driver reads them: "%" stripped, zeros and unreadable
// pieces dropped, order and white space as the setup's fields allow.
TEST(ActionModel, SizeTextsAreReadAsTheSolveDriverReadsThem) {
    // The order of the text is kept, so "50,33" gives B50 before B33. A fraction, a space inside a
    // number, a lone or double plus and a minus make a piece unreadable. The last literal is split
    // after \xa0 because the digits of "40" would otherwise be read as part of the hex escape.
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {" 33%, 75 ,x,,+100%", {"X", "B33", "B75", "B100"}},
        {"0,0,50,33", {"X", "B50", "B33"}},
        {"", {"X"}},
        {",", {"X"}},
        {"1.5,2 5,+,++3,-5", {"X"}},
        {"\xc2\xa0" "40%\xe3\x80\x80,\t80\n", {"X", "B40", "B80"}},  // no-break and ideographic spaces trimmed
    };
    for (const auto& c : cases) {
        TreeConfig cfg;
        cfg.flop_bets = {c.text, c.text};
        std::vector<std::string> got;
        for (const auto& e : norvik::available_actions(norvik::initial_line_state(cfg), cfg)) got.push_back(e.label);
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// Walks every line of a spot and checks what must hold at every decision: nobody puts in
// more than the stack, all-in texts appear exactly on all-in amounts, and lines end.
size_t walk_all(const LineState& s, const TreeConfig& c, int depth) {
    EXPECT_LT(depth, 64);
    auto actions = norvik::available_actions(s, c);
    // A point without actions ends the line and counts as one, whether by a fold, a showdown or
    // both stacks being in. The sum over all branches is the number of lines.
    if (actions.empty()) return 1;
    const int a = s.to_act;
    // The pot holds closed streets only, and both players paid the same in those, so half of its
    // growth is what each put in earlier. Stack minus this and the current contribution is what
    // the actor has left.
    const int64_t earlier = (int64_t(s.pot) - c.starting_pot) / 2;
    const int64_t own = std::max<int64_t>(0, c.effective_stack - s.contrib[a] - earlier);
    size_t lines = 0;
    for (const ActionEdge& e : actions) {
        EXPECT_GE(e.amount, 0);
        EXPECT_LE(e.amount, own) << e.display;
        bool all_in_text = e.display.find("(all-in)") != std::string::npos;
        if (e.kind.tag != ActionKind::Check && e.kind.tag != ActionKind::Fold) {
            EXPECT_EQ(all_in_text, e.amount == own) << e.display;
        }
        LineState next = norvik::apply_action(s, e.kind.tag, e.amount);
        // Holds whether or not the action closed the street: the chips are then either still in
        // contrib or counted in the grown pot.
        EXPECT_LE(next.contrib[a] + (int64_t(next.pot) - c.starting_pot) / 2, c.effective_stack);
        lines += walk_all(next, c, depth + 1);
    }
    return lines;
}

TEST(ActionModel, EveryLineStaysWithinTheStacks) {
    TreeConfig c;
    c.river_bets = {"20,40,80", "33"};
    EXPECT_GT(walk_all(norvik::initial_line_state(c), c, 0), 100u);
    // The second config has no raise cap, no forced all-in and no early conversion, so raising
    // stops only when the stacks run out. Empty turn and river bet lists keep the walk small.
    c.max_raises_per_street = 0;
    c.last_raise_is_all_in = false;
    c.auto_all_in_threshold = 100.0f;
    c.flop_bets = {"100", "100"};
    c.turn_bets = {"", ""};
    c.river_bets = {"", ""};
    EXPECT_GT(walk_all(norvik::initial_line_state(c), c, 0), 10u);
}

TEST(ActionEdge, EqualityHashAndDebugText) {
    ActionEdge a{{ActionKind::Check, 0}, "X", "Check", 0, Player::Oop};
    ActionEdge b = a;
    b.kind.pct = 99;  // ignored for Check
    EXPECT_EQ(a, b);
    // Equal edges must hash alike, or the map lookups below would miss a key that differs only in
    // the ignored percentage.
    EXPECT_EQ(std::hash<ActionEdge>{}(a), std::hash<ActionEdge>{}(b));

    ActionEdge bet{{ActionKind::Bet, 40}, "B40", "Bet 40%", 720, Player::Oop};
    ActionEdge other_pct = bet;
    other_pct.kind.pct = 41;
    EXPECT_NE(bet, other_pct);
    ActionEdge other_player = bet;
    other_player.player = Player::Ip;
    EXPECT_NE(bet, other_player);

    // The keys are whole lists of actions. {a, bet} and {b, bet} are equal and share one entry,
    // which goes from 1 to 2; {bet, a} has another order and gets its own, so there are two
    // entries.
    std::unordered_map<std::vector<ActionEdge>, int> lines;
    lines[{a, bet}] = 1;
    lines[{b, bet}] += 1;
    lines[{bet, a}] = 5;
    EXPECT_EQ(lines.size(), 2u);
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // inside the braces.
    EXPECT_EQ((lines[{a, bet}]), 2);

    EXPECT_EQ(norvik::debug_text(bet),
              "ActionEdge { kind: Bet { pct: 40 }, label: \"B40\", display: \"Bet 40%\", amount: 720, player: Oop }");
    EXPECT_EQ(norvik::debug_text(other_player.kind), "Bet { pct: 40 }");
    // A kind without a size prints its bare name, with no percentage.
    EXPECT_EQ(norvik::debug_text(ActionKind{ActionKind::Fold, 0}), "Fold");
}

}  // namespace
