/*
 * Checks the game tree from the bottom up: the actions offered in a betting state, the state each
 * action leads to, the trees built from them, and the storage that holds them. The small helpers
 * turn readable text and chip counts into cards, states, sizings and build configs. Small trees
 * are checked against hand-counted indices and pots, which rely on preorder numbering, and larger
 * ones against the plain recursive builder in tree_reference.h. The storage tests skip the builder
 * and append nodes by hand, including calls that must be refused.
 */
#include "gto-engine/src/tree.h"
#include "gto-engine/src/cfr/solver.h"

#include "tree_reference.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using gto::ActionType;
using gto::BettingState;
using gto::Card;
using gto::Player;
using gto::StreetSizing;

// The parse result is dereferenced directly, so the text must name a valid card.
Card card(const char* text) { return *poker_eval::parse_card(text); }

// Expects exactly six characters, two per card, and keeps the cards in the order written.
std::vector<Card> flop_of(const char* text) {
    std::string s(text);
    return {card(s.substr(0, 2).c_str()), card(s.substr(2, 2).c_str()), card(s.substr(4, 2).c_str())};
}

// "label:amount|label:amount".
std::string show(const std::vector<gto::Action>& actions) {
    std::string out;
    for (const auto& a : actions) {
        if (!out.empty()) out += '|';
        out += a.label + ":" + std::to_string(a.amount);
    }
    return out;
}

// Sets only chips and turn; raise count, aggressors, dealt cards and contributions keep their
// defaults. The pot is taken as given, so a state facing a bet must already include that bet in
// it.
BettingState state(std::int32_t pot, std::int32_t oop_stack, std::int32_t ip_stack, std::int32_t to_call = 0,
                   Player to_act = Player::Oop) {
    BettingState s;
    s.pot = pot;
    s.stacks = {oop_stack, ip_stack};
    s.to_call = to_call;
    s.to_act = to_act;
    return s;
}

// Gives both players the same bet and raise lists, with up to three raises. Fractions refer to the
// pot, and for raises to the pot after calling.
StreetSizing sizes(std::vector<float> bets, std::vector<float> raises = {}, std::vector<float> donks = {}) {
    StreetSizing s;
    s.oop_bets = bets;
    s.ip_bets = bets;
    s.oop_raises = raises;
    s.ip_raises = raises;
    s.donks = donks;
    s.max_raises = 3;
    return s;
}

// One effective stack serves both players. Tests that depend on the all-in switch or the node
// limit set those on the returned config.
gto::TreeBuildConfig config(std::int32_t pot, std::int32_t stack, StreetSizing flop, StreetSizing turn,
                            StreetSizing river) {
    gto::TreeBuildConfig c;
    c.starting_pot = pot;
    c.effective_stack = stack;
    c.flop = std::move(flop);
    c.turn = std::move(turn);
    c.river = std::move(river);
    c.rake_rate = 0.05f;
    c.rake_cap = 300.0f;
    return c;
}

// Each row fixes a state and a sizing and spells out the whole action list, so order, labels and
// amounts are checked together. A raise label shows the chips on top of the call, while its amount
// is everything the player puts in: 0.6 of the 200 pot after calling 50 is 120, written "raise
// 120:170".
TEST(TreeActions, GeneratedActionsFollowTheSizingRules) {
    struct Case {
        const char* name;
        BettingState state;
        StreetSizing sizing;
        bool allow_all_in;
        const char* expected;
    };
    // Edits a by-value copy and returns it, so each sizing variant below can be const.
    auto with = [](StreetSizing s, auto edit) { edit(s); return s; };
    auto facing = [](std::int32_t oop_stack, std::int32_t ip_stack, std::uint8_t raises = 0) {
        BettingState s = state(150, oop_stack, ip_stack, 50);  // IP bet 50 into 100
        s.raises = raises;
        s.aggressor = Player::Ip;
        return s;
    };
    // OOP opens with one card dealt, which puts the state past the flop. Only the previous
    // street's aggressor varies, and that alone decides whether the donk list replaces the normal
    // bets.
    auto donk_state = [](Player prev) {
        BettingState s = state(100, 1000, 1000);
        s.previous_aggressor = prev;
        s.dealt.push_back(10);
        return s;
    };
    // IP was the previous aggressor here, the same condition that opens the donk list for OOP, so
    // the row shows that the list also depends on who acts.
    BettingState ip_after_check = state(100, 1000, 1000, 0, Player::Ip);
    ip_after_check.street_checked = true;
    ip_after_check.previous_aggressor = Player::Ip;
    // The threshold is a percentage, and reaching it exactly counts. With pot and stack both 100,
    // the 0.74 bet stays at 74 while the 0.75 bet becomes all 100. The next two sizings show that
    // 0 and 100 switch the rule off, leaving both bets as sized.
    const StreetSizing thr75 = with(sizes({0.74f, 0.75f}), [](StreetSizing& s) { s.all_in_threshold = 75; });
    const StreetSizing thr0 = with(sizes({0.74f, 0.75f}), [](StreetSizing& s) { s.all_in_threshold = 0; });
    const StreetSizing thr100 = with(sizes({0.74f, 0.75f}), [](StreetSizing& s) { s.all_in_threshold = 100; });
    // With a cap of two, a state that already holds one raise is offering its last one. This
    // sizing turns that raise into an all-in, ignoring the 0.6; the next one has the same cap
    // without the rule and keeps the raise at 120.
    const StreetSizing forced = with(sizes({}, {0.6f}), [](StreetSizing& s) {
        s.max_raises = 2;
        s.last_raise_is_all_in = true;
    });
    const StreetSizing capped = with(sizes({}, {0.6f}), [](StreetSizing& s) { s.max_raises = 2; });
    // A cap of 0 would allow no raise if it were read. The unlimited flag must override both the
    // cap and the forced all-in, even with 200 raises already made.
    const StreetSizing unlimited = with(sizes({}, {0.6f}), [](StreetSizing& s) {
        s.max_raises = 0;
        s.unlimited_raises = true;
        s.last_raise_is_all_in = true;
    });
    // 3.6 times the 200 pot after calling is a raise of 720 out of the 950 left behind, about 76%,
    // so the threshold of 75 turns it into the full 950.
    const StreetSizing raise_thr = with(sizes({}, {3.6f}), [](StreetSizing& s) { s.all_in_threshold = 75; });

    // The two short-stack raise rows differ in a subtle way. With 90 chips facing 50, a 0.5 raise
    // asks for 100, is cut to the remaining 40 and stands as an all-in. A 0.1 raise asks for 20,
    // must be lifted to the last increment of 50, which 40 cannot cover, and is dropped instead of
    // becoming an all-in.
    const Case cases[] = {
        {"no chips behind: check only", state(1000, 0, 0), sizes({0.5f}), true, "check:0"},
        {"opponent all-in: check only", state(1000, 500, 0), sizes({0.5f}), true, "check:0"},
        {"sizes in list order", state(100, 1000, 1000), sizes({0.8f, 0.3f}), true, "check:0|bet 80:80|bet 30:30"},
        {"duplicate sizes give one bet", state(100, 1000, 1000), sizes({0.5f, 0.504f, 0.3f}), true,
         "check:0|bet 50:50|bet 30:30"},
        {"tiny and non-positive fractions bet 1 chip", state(100, 1000, 1000), sizes({0.004f, 0.0f, -1.0f}), true,
         "check:0|bet 1:1"},
        {"halves round away from zero", state(5, 1000, 1000), sizes({0.5f}), true, "check:0|bet 3:3"},
        {"threshold 75 makes a 75% bet all-in", state(100, 100, 100), thr75, true,
         "check:0|bet 74:74|bet 100 (all-in):100"},
        {"threshold 0 is inactive", state(100, 100, 100), thr0, true, "check:0|bet 74:74|bet 75:75"},
        {"threshold 100 is inactive", state(100, 100, 100), thr100, true, "check:0|bet 74:74|bet 75:75"},
        {"bet capped by the short stack is all-in", state(100, 1000, 60), sizes({1.0f}), true,
         "check:0|bet 60 (all-in):60"},
        {"no all-in drops a bet reaching the stack", state(100, 1000, 60), sizes({0.5f, 1.0f}), false,
         "check:0|bet 50:50"},
        {"raise sized on the pot after calling", facing(1000, 950), sizes({}, {0.6f}), true,
         "fold:0|call 50:50|raise 120:170"},
        {"duplicate raises give one", facing(1000, 950), sizes({}, {0.6f, 0.601f}), true,
         "fold:0|call 50:50|raise 120:170"},
        {"small raise lifted to the last increment", facing(1000, 950), sizes({}, {0.1f}), true,
         "fold:0|call 50:50|raise 50:100"},
        {"small raise dropped when the lift exceeds the stack", facing(90, 950), sizes({}, {0.1f}), true,
         "fold:0|call 50:50"},
        {"raise capped by the stack is all-in", facing(90, 950), sizes({}, {0.5f}), true,
         "fold:0|call 50:50|raise 40 (all-in):90"},
        {"raise threshold makes it all-in", facing(1000, 950), raise_thr, true,
         "fold:0|call 50:50|raise 950 (all-in):1000"},
        {"nothing left after calling: fold and call", facing(50, 950), sizes({}, {0.6f}), true, "fold:0|call 50:50"},
        {"short call", facing(30, 950), sizes({}, {0.6f}), true, "fold:0|call 30:30"},
        {"bettor all-in: fold and call", facing(1000, 0), sizes({}, {0.6f}), true, "fold:0|call 50:50"},
        {"last raise under the cap is forced all-in", facing(1000, 950, 1), forced, true,
         "fold:0|call 50:50|raise 950 (all-in, forced):1000"},
        {"forced all-in without all-ins leaves fold and call", facing(1000, 950, 1), forced, false,
         "fold:0|call 50:50"},
        {"cap reached", facing(1000, 950, 2), capped, true, "fold:0|call 50:50"},
        {"below the cap without the all-in rule", facing(1000, 950, 1), capped, true,
         "fold:0|call 50:50|raise 120:170"},
        {"unlimited raises ignore the cap", facing(1000, 950, 200), unlimited, true,
         "fold:0|call 50:50|raise 120:170"},
        {"donk after IP's aggression", donk_state(Player::Ip), sizes({0.5f}, {}, {0.25f}), true, "check:0|bet 25:25"},
        {"no donk after OOP's aggression", donk_state(Player::Oop), sizes({0.5f}, {}, {0.25f}), true,
         "check:0|bet 50:50"},
        {"no donk without aggression", donk_state(Player::None), sizes({0.5f}, {}, {0.25f}), true,
         "check:0|bet 50:50"},
        {"IP never uses the donk list", ip_after_check, sizes({0.75f}, {}, {0.25f}), true, "check:0|bet 75:75"},
    };
    // Expectations rather than assertions, so one wrong row does not hide the others; the row's
    // name identifies it.
    for (const Case& c : cases) {
        EXPECT_EQ(show(gto::generate_actions(c.state, c.sizing, c.allow_all_in)), c.expected) << c.name;
    }
}

// Plays one street through generate_actions and apply_tree_action in turn, so the raise count that
// drives the cap comes from real steps rather than being set by hand.
TEST(TreeActions, BetRaiseThenForcedAllInThenNoRaises) {
    StreetSizing s = sizes({0.5f}, {0.5f});
    s.max_raises = 2;
    s.last_raise_is_all_in = true;
    BettingState st = state(100, 1000, 1000);
    // Takes action j from the current list and replaces st with the resulting state. The list is
    // regenerated on each call, so j refers to the actions of the player now to act.
    auto step = [&](std::size_t j) {
        const auto actions = gto::generate_actions(st, s, true);
        gto::TreeStep next = gto::apply_tree_action(st, actions.at(j));
        EXPECT_EQ(next.kind, gto::StepKind::NextDecision);
        st = next.state;
    };
    step(1);  // OOP bets 50
    // The pot is 150 after the bet and 200 after a call, so half of it is a raise of 100 and costs
    // 150 in total.
    EXPECT_EQ(show(gto::generate_actions(st, s, true)), "fold:0|call 50:50|raise 100:150");
    step(2);  // IP raises 100 over the call: half of the pot after calling
    EXPECT_EQ(st.to_call, 100);
    // The opening bet did not count as a raise; only IP's raise did. One of two raises is used, so
    // the next is the forced all-in: OOP has 950 left, 100 of it calls and 850 goes on top.
    EXPECT_EQ(st.raises, 1);
    EXPECT_EQ(show(gto::generate_actions(st, s, true)), "fold:0|call 100:100|raise 850 (all-in, forced):950");
    step(2);
    EXPECT_EQ(st.raises, 2);
    EXPECT_EQ(st.stacks[0], 0);
    // IP has put in 150 of 1000 and OOP all 1000, so the call takes IP's last 850. No raise is
    // left, both because the cap is reached and because no chips remain behind.
    EXPECT_EQ(show(gto::generate_actions(st, s, true)), "fold:0|call 850:850");
}

// Follows one line of play by hand: OOP checks, IP bets 60, OOP raises by 130, and then folding
// and calling are both tried from the same raised state. Each step returns a new state, which is
// what lets one state be reused for several branches.
TEST(TreeActions, ApplyingActionsKeepsTheBooks) {
    const BettingState root = state(100, 1000, 1000);
    gto::TreeStep check = gto::apply_tree_action(root, ActionType::Check, 0);
    EXPECT_EQ(check.kind, gto::StepKind::NextDecision);
    EXPECT_EQ(check.state.to_act, Player::Ip);
    EXPECT_TRUE(check.state.street_checked);
    gto::TreeStep check2 = gto::apply_tree_action(check.state, ActionType::Check, 0);
    EXPECT_EQ(check2.kind, gto::StepKind::StreetEnd);
    // The closing check moves no chips and changes nothing in the state; the step kind alone
    // reports the end of the street.
    EXPECT_EQ(check2.state, check.state);

    gto::TreeStep bet = gto::apply_tree_action(check.state, ActionType::Bet, 60);
    EXPECT_EQ(bet.kind, gto::StepKind::NextDecision);
    EXPECT_EQ(bet.state.pot, 160);
    EXPECT_EQ(bet.state.contributions, (std::array<std::int32_t, 2>{0, 60}));
    EXPECT_EQ(bet.state.stacks, (std::array<std::int32_t, 2>{1000, 940}));
    EXPECT_EQ(bet.state.to_call, 60);
    EXPECT_EQ(bet.state.aggressor, Player::Ip);
    // A bet clears the checked flag, so a later check-like reading of the street cannot mistake it
    // for a checked round.
    EXPECT_FALSE(bet.state.street_checked);
    EXPECT_EQ(bet.state.to_act, Player::Oop);

    // The amount is the full outlay: 60 to match the bet plus 130 on top. The pot goes from 160 to
    // 350, and IP then owes only the 130.
    gto::TreeStep raise = gto::apply_tree_action(bet.state, ActionType::Raise, 60 + 130);
    EXPECT_EQ(raise.state.to_call, 130);
    EXPECT_EQ(raise.state.raises, 1);
    EXPECT_EQ(raise.state.pot, 350);
    EXPECT_EQ(raise.state.aggressor, Player::Oop);

    gto::TreeStep fold = gto::apply_tree_action(raise.state, ActionType::Fold, 0);
    EXPECT_EQ(fold.kind, gto::StepKind::Fold);
    EXPECT_EQ(fold.winner, Player::Oop);
    // The fold leaves pot and stacks as they were, including the uncalled 130, and names the
    // winner separately.
    EXPECT_EQ(fold.state, raise.state);

    gto::TreeStep call = gto::apply_tree_action(raise.state, ActionType::Call, 130);
    EXPECT_EQ(call.kind, gto::StepKind::StreetEnd);
    EXPECT_EQ(call.state.pot, 480);
    EXPECT_EQ(call.state.stacks[0], call.state.stacks[1]);
    EXPECT_EQ(call.state.to_call, 0);
    // The aggressor has to survive the call, since next_street_state moves it to
    // previous_aggressor, which the donk rule reads on the following street.
    EXPECT_EQ(call.state.aggressor, Player::Oop);

    const BettingState turn = gto::next_street_state(call.state, 7);
    EXPECT_EQ(turn.previous_aggressor, Player::Oop);
    EXPECT_EQ(turn.aggressor, Player::None);
    EXPECT_EQ(turn.raises, 0);
    EXPECT_EQ(turn.to_act, Player::Oop);
    EXPECT_EQ(turn.dealt.to_vector(), std::vector<Card>{7});
}

TEST(TreeBuild, EmptySizeListsGiveCheckDownTree) {
    const auto t = gto::build_tree(config(100, 1000, {}, {}, {}), flop_of("Ks7d2c"));
    ASSERT_TRUE(t.ok()) << t.error();
    const gto::Tree& tree = *t;
    // With no sizes each street is check, check and then one closing node, three in all. That
    // gives 3 for the flop, 49 turn cards with 3 each, and 48 river cards under each turn with 3
    // more: 3 + 49 × 147 = 7206.
    EXPECT_EQ(tree.size(), 3u + 49u * (3u + 48u * 3u));
    EXPECT_FALSE(tree.iso);
    EXPECT_EQ(tree.starting_pot, 100);
    EXPECT_EQ(tree.action_list(0), (std::vector<gto::Action>{{ActionType::Check, "check", 0}}));
    EXPECT_EQ(tree.nodes[1].player, Player::Ip);
    ASSERT_EQ(tree.nodes[2].kind, gto::NodeKind::Chance);
    EXPECT_EQ(tree.children(2).size(), 49u);
    // Preorder numbering puts the first turn subtree directly after the chance node at index 2.
    // Within any street here the closing node sits two places after the street's root, which is
    // why the + 2 offsets work.
    const std::uint64_t turn0 = tree.children(2)[0];
    EXPECT_EQ(turn0, 3u);
    EXPECT_EQ(tree.nodes[turn0 + 2].kind, gto::NodeKind::Chance);
    EXPECT_EQ(tree.children(turn0 + 2).size(), 48u);
    const std::uint64_t river0 = tree.children(turn0 + 2)[0];
    EXPECT_EQ(tree.nodes[river0 + 2].kind, gto::NodeKind::Showdown);
    EXPECT_EQ(tree.pot(river0 + 2), 100);
}

TEST(TreeBuild, ChanceChildrenInCardOrder) {
    const auto t = gto::build_tree(config(100, 1000, {}, {}, {}), flop_of("2c2d2h"));
    ASSERT_TRUE(t.ok());
    // The three flop cards are the lowest in the deck, so the first card left is 3 and the last is
    // 51. Suit classes are off, so each card forms a class of weight 1.
    const gto::ChanceClasses& turn = t->chance(2);
    EXPECT_EQ(turn.cards.front(), 3);
    EXPECT_EQ(turn.cards.back(), 51);
    EXPECT_EQ(turn.weights, std::vector<std::uint32_t>(49, 1));
    EXPECT_EQ(turn.classes[0], std::vector<Card>{3});
    // River under the first turn card (2s) skips it; showdowns carry the physical cards.
    const std::uint64_t river_chance = t->children(2)[0] + 2;
    EXPECT_EQ(t->chance(river_chance).cards.front(), 4);
    // Child 47 is the last of the 48 river cards, 51, and two checks later comes its showdown. Its
    // cards are the turn and river only; the flop is not repeated in the node.
    const std::uint64_t sd = t->children(river_chance)[47] + 2;
    const auto cards = t->showdown_cards(sd);
    EXPECT_EQ(std::vector<Card>(cards.begin(), cards.end()), (std::vector<Card>{3, 51}));
}

TEST(TreeBuild, AllInOnTheFlopChecksDownLaterStreets) {
    // A bet of ten pots would be 1000 chips, so it is capped at the 500 stack. The 0.5 sizes on
    // turn and river are there to prove that they go unused once nobody has chips behind.
    auto t = gto::build_tree(config(100, 500, sizes({10.0f}), sizes({0.5f}), sizes({0.5f})), flop_of("Ks7d2c"));
    ASSERT_TRUE(t.ok());
    // Root: check, bet 500 (all-in); IP facing it: fold, call -> turn chance.
    ASSERT_EQ(show(t->action_list(0)), "check:0|bet 500 (all-in):500");
    const std::uint64_t facing = t->children(0)[1];
    ASSERT_EQ(show(t->action_list(facing)), "fold:0|call 500:500");
    const std::uint64_t chance = t->children(facing)[1];
    ASSERT_EQ(t->nodes[chance].kind, gto::NodeKind::Chance);
    EXPECT_EQ(t->pot(chance), 1100);
    EXPECT_EQ(t->children(chance).size(), 49u);
    // The whole chance subtree: single checks, chance nodes of 48, showdowns at the full pot.
    const std::uint64_t end = chance + 1 + 49 * (3 + 48 * 3);
    // The call is the last action of the last root action, so its chance subtree must run exactly
    // to the end of the tree. This also justifies the plain index loop below.
    ASSERT_EQ(end, t->size());
    std::size_t checks = 0;
    for (std::uint64_t i = chance + 1; i < end; ++i) {
        const gto::Node& n = t->nodes[i];
        if (n.kind == gto::NodeKind::Decision) {
            ASSERT_EQ(show(t->action_list(i)), "check:0") << i;
            ++checks;
        } else if (n.kind == gto::NodeKind::Chance) {
            EXPECT_EQ(t->children(i).size(), 48u);
        } else {
            ASSERT_EQ(n.kind, gto::NodeKind::Showdown);
            EXPECT_EQ(t->pot(i), 1100);
        }
    }
    // Each of the 49 turn cards has two checks of its own and two under each of its 48 river
    // cards.
    EXPECT_EQ(checks, 49u * (2 + 48 * 2));
}

TEST(TreeBuild, RiverShowdownAndFoldPots) {
    auto t = gto::build_tree(config(100, 100, {}, {}, sizes({0.5f})), flop_of("Ks7d2c"));
    ASSERT_TRUE(t.ok());
    // First river root: flop check-check (0,1), chance 2, turn check-check (3,4), chance 5.
    const std::uint64_t r = t->children(5)[0];
    ASSERT_EQ(show(t->action_list(r)), "check:0|bet 50:50");
    // Children follow the order of the action list: index 1 at the river root is the bet, and at
    // the node facing it 0 is the fold and 1 the call.
    const std::uint64_t facing = t->children(r)[1];
    const auto kids = t->children(facing);
    const gto::Node& fold = t->nodes[kids[0]];
    EXPECT_EQ(fold.kind, gto::NodeKind::Fold);
    // A fold node stores the winner, here OOP, whose bet IP declined. Its pot of 150 still
    // includes that uncalled 50, as the contributions {50, 0} show.
    EXPECT_EQ(fold.player, Player::Oop);
    EXPECT_EQ(t->pot(kids[0]), 150);
    EXPECT_EQ(fold.contributions, (std::array<std::int32_t, 2>{50, 0}));
    const gto::Node& called = t->nodes[kids[1]];
    EXPECT_EQ(called.kind, gto::NodeKind::Showdown);
    EXPECT_EQ(t->pot(kids[1]), 200);
    EXPECT_EQ(called.contributions, (std::array<std::int32_t, 2>{50, 50}));
    // Check-check: the pot unchanged.
    const std::uint64_t ip_after_check = t->children(r)[0];
    const std::uint64_t checked = t->children(ip_after_check)[0];
    EXPECT_EQ(t->nodes[checked].kind, gto::NodeKind::Showdown);
    EXPECT_EQ(t->pot(checked), 100);
}

// The fast builder (pooled, copied river subtrees) against plain recursion.
TEST(TreeBuild, MatchesTheReferenceBuilder) {
    // Each street gets its own sizes, with donk bets on the turn and river only, so a builder that
    // used the wrong street's list would differ from the reference.
    StreetSizing flop = sizes({0.5f}, {1.0f});
    StreetSizing turn = sizes({0.75f}, {0.6f}, {0.33f});
    StreetSizing river = sizes({0.5f, 1.0f}, {0.5f}, {0.25f});
    for (StreetSizing* s : {&flop, &turn, &river}) {
        s->max_raises = 2;
        s->last_raise_is_all_in = true;
        s->all_in_threshold = 75;
    }
    gto::TreeBuildConfig unlimited = config(100, 300, sizes({0.5f}, {0.5f}), sizes({}), sizes({0.6f}, {0.5f}));
    for (StreetSizing* s : {&unlimited.flop, &unlimited.turn, &unlimited.river}) {
        s->unlimited_raises = true;
        s->max_raises = 0;
    }
    // Without all-ins a size that reaches the stack is dropped, so raising still comes to an end
    // with no cap on the number of raises.
    unlimited.allow_all_in = false;
    struct Case {
        const char* name;
        gto::TreeBuildConfig cfg;
        const char* flop;
    };
    const Case cases[] = {
        {"empty lists", config(100, 1000, {}, {}, {}), "Ks7d2c"},
        {"mixed sizes and caps", config(100, 250, flop, turn, river), "Ks7d2c"},
        {"unlimited raises without all-ins", unlimited, "AsKsQs"},
    };
    for (const Case& c : cases) {
        const auto t = gto::build_tree(c.cfg, flop_of(c.flop));
        ASSERT_TRUE(t.ok()) << c.name;
        // Suit classes are switched off to match build_tree, which deals every card separately.
        // The reference reads c.cfg by reference, and cases keeps it alive throughout.
        const auto ref = tree_ref::RefBuilder(c.cfg, flop_of(c.flop), false).build();
        EXPECT_TRUE(tree_ref::same_as_reference(*t, ref)) << c.name;
        // The built tree keeps no room to grow: it lives as long as the solve.
        EXPECT_EQ(t->nodes.capacity(), t->nodes.size()) << c.name;
        EXPECT_EQ(t->child_pool.capacity(), t->child_pool.size()) << c.name;
        EXPECT_EQ(t->action_pool.capacity(), t->action_pool.size()) << c.name;
        // Child k's subtree ends where child k + 1 starts (the walks take its end from there).
        std::size_t checked = 0;
        for (std::size_t i = 0; i < t->nodes.size(); ++i) {
            const gto::Node& n = t->nodes[i];
            for (std::size_t k = 0; k < n.child_count; ++k) {
                const std::size_t child = gto::tree_view::child_of(*t, i, n, k);
                // The left side gets the end from the next sibling where there is one, the right
                // side works it out for the child itself. They agree only if subtrees are
                // contiguous and in child order.
                ASSERT_EQ(gto::tree_view::child_subtree_end(*t, i, n, k, child), gto::tree_view::subtree_end(*t, child))
                    << c.name << ": child " << k << " of node " << i;
                ++checked;
            }
        }
        // Every node except the root hangs from one parent, so the child links number one less
        // than the nodes; a smaller count would reveal unlinked nodes.
        EXPECT_EQ(checked + 1, t->nodes.size()) << c.name;
    }
}

TEST(TreeBuild, NodeLimitStopsTheBuildWithAnError) {
    const gto::TreeBuildConfig small = config(100, 1000, {}, {}, {});
    gto::TreeBuildConfig exact = small;
    // 7206 is the exact size of the check-down tree, so the limit itself is allowed and one node
    // less is refused.
    exact.max_nodes = 7206;
    EXPECT_TRUE(gto::build_tree(exact, flop_of("Ks7d2c")).ok());
    exact.max_nodes = 7205;
    const auto over = gto::build_tree(exact, flop_of("Ks7d2c"));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "the game tree would exceed 7205 nodes; use fewer bet and raise sizes or a raise cap");

    // No raise cap and tiny sizes: min-raise chains grow the tree without bound in practice.
    StreetSizing tiny = sizes({0.05f}, {0.05f}, {0.05f});
    tiny.unlimited_raises = true;
    tiny.max_raises = 0;
    gto::TreeBuildConfig wild = config(1800, 9100, tiny, tiny, tiny);
    wild.max_nodes = 200000;
    const auto built = gto::build_tree(wild, flop_of("Ks7d2c"));
    ASSERT_FALSE(built.ok());
    // Only the part of the message carrying the limit is matched; the full wording was checked
    // above.
    EXPECT_NE(built.error().find("200000 nodes"), std::string::npos);
}

TEST(TreeBuild, RejectsABadFlop) {
    const gto::TreeBuildConfig c = config(100, 1000, {}, {}, {});
    // Too few cards, a repeated card, a card beyond the last index 51, and too many cards; all
    // four must give the same message.
    const std::vector<std::vector<Card>> bad = {{1, 2}, {1, 1, 2}, {1, 2, 52}, {1, 2, 3, 4}};
    for (const auto& flop : bad) {
        const auto t = gto::build_tree(c, flop);
        ASSERT_FALSE(t.ok()) << flop.size();
        EXPECT_EQ(t.error(), "the flop must be three distinct cards");
    }
}

TEST(TreeStorage, AppendingAndReadingBack) {
    gto::Tree t;
    const std::vector<gto::Action> acts = {{ActionType::Check, "check", 0}, {ActionType::Bet, "bet 5", 5}};
    // The decision reserves one child slot per action, to be filled by set_child once the children
    // exist.
    const std::uint64_t root = t.add_decision(Player::Oop, 10, {0, 0}, acts);
    const std::uint64_t fold = t.add_fold(Player::Ip, 15, {5, 0});
    const std::vector<Card> five = {1, 2, 3, 4, 5};
    const std::uint64_t sd = t.add_showdown(10, {0, 0}, five);
    // Linked in the opposite order to their creation, so the children read back as {2, 1}: the
    // slot decides the position, not the index.
    t.set_child(root, 0, sd);
    t.set_child(root, 1, fold);
    EXPECT_EQ(t.children(root).to_vector(), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(t.action_list(root), acts);
    EXPECT_EQ(t.action(root, 1).label, "bet 5");
    const auto cards = t.showdown_cards(sd);
    EXPECT_EQ(std::vector<Card>(cards.begin(), cards.end()), five);
    EXPECT_TRUE(t.children(fold).empty());
    EXPECT_TRUE(t.actions(fold).empty());

    // Labels and chance sets are shared, not repeated.
    EXPECT_EQ(t.intern_label("bet 5"), t.actions(root)[1].label_id);
    gto::ChanceClasses cls{{4, 8}, {1, 1}, {{4}, {8}}};
    // The second call must find the existing set and return its index, which the size check below
    // confirms from the storage side.
    EXPECT_EQ(t.add_chance_set(cls), t.add_chance_set(cls));
    EXPECT_EQ(t.chance_sets.size(), 1u);

    gto::Tree copy = t;
    EXPECT_TRUE(copy.same_as(t));
    // A copy must carry its label lookup along with the labels, so that interning a known label
    // finds the old id instead of adding a new one.
    EXPECT_EQ(copy.intern_label("check"), t.actions(root)[0].label_id);
    copy.nodes[fold].contributions[1] = 1;
    EXPECT_FALSE(copy.same_as(t));

    // Leaves have no child slots to set, a decision has no chance set, and 99 lies past the last
    // node; each must stop with a panic rather than read or write elsewhere.
    EXPECT_THROW(t.set_child(sd, 0, root), norvik::Panic);
    EXPECT_THROW(t.set_child(fold, 0, sd), norvik::Panic);
    EXPECT_THROW((void)t.chance(root), norvik::Panic);
    EXPECT_THROW((void)t.children(99), norvik::Panic);
}

// Nodes keep no pot: every pot is the first node's pot less its contributions plus the
// node's own. Any add_* given another pot, or a negative contribution, stops with its
// message rather than storing a pot the tree would misreport.
TEST(TreeStorage, PotsDeriveFromTheFirstNodesBase) {
    using Contrib = std::array<std::int32_t, 2>;
    const std::vector<gto::Action> one = {{ActionType::Check, "check", 0}};
    const Card sd[2] = {7, 9};
    struct Case {
        const char* name;
        std::function<std::uint64_t(gto::Tree&, std::int32_t, Contrib)> add;
    };
    // The four ways to add a node behind one signature, so that the same pot checks run against
    // each kind.
    const std::vector<Case> cases = {
        {"decision",
         [&](gto::Tree& t, std::int32_t pot, Contrib c) { return t.add_decision(Player::Ip, pot, c, one); }},
        {"showdown", [&](gto::Tree& t, std::int32_t pot, Contrib c) { return t.add_showdown(pot, c, sd); }},
        {"fold", [](gto::Tree& t, std::int32_t pot, Contrib c) { return t.add_fold(Player::Oop, pot, c); }},
        {"chance", [](gto::Tree& t, std::int32_t pot, Contrib c) {
             return t.add_chance(pot, c, t.add_chance_set({{4, 8}, {1, 1}, {{4}, {8}}}));
         }},
    };
    for (const Case& c : cases) {
        gto::Tree t;
        t.starting_pot = 999;  // the base comes from the first node, not this field
        // A first node may already hold contributions (a subtree's root): base 100 here.
        const std::uint64_t root = t.add_decision(Player::Oop, 130, {20, 10}, one);
        // The first node's pot of 130 less its contributions of 20 and 10 gives the base of 100;
        // adding 50 and 25 to that gives 175, the only pot accepted here.
        const std::uint64_t ok = c.add(t, 175, {50, 25});
        EXPECT_EQ(t.pot_base(), 100) << c.name;
        EXPECT_EQ(t.pot(root), 130) << c.name;
        EXPECT_EQ(t.pot(ok), 175) << c.name;
        EXPECT_EQ(t.pot_of(t.nodes[ok]), 175) << c.name;
        const std::size_t before = t.size();
        // The first pot is off by one and the second belongs to other contributions, which would
        // give 150. The third adds up, since 100 - 5 is 95, so only the separate check for
        // negative contributions can refuse it.
        for (const auto& [pot, contrib, want] :
             {std::tuple{176, Contrib{50, 25}, "node 2: pot 176 does not match its contributions (50, 25) on a pot of "
                                               "100 before any action"},
              std::tuple{175, Contrib{25, 25}, "node 2: pot 175 does not match its contributions (25, 25)"},
              std::tuple{95, Contrib{-5, 0}, "node 2: negative contributions (-5, 0)"}}) {
            // Caught by hand because the message is compared as well as the throw.
            try {
                (void)c.add(t, pot, contrib);
                ADD_FAILURE() << c.name << " took pot " << pot;
            } catch (const norvik::Panic& p) {
                EXPECT_NE(std::string(p.what()).find(want), std::string::npos) << c.name << ": " << p.what();
            }
            // The refusal must come before anything is appended, otherwise the next case would
            // report a node other than 2.
            EXPECT_EQ(t.size(), before) << c.name;
        }
    }
    // The base is part of a tree's identity: the same contributions on another base differ.
    gto::Tree a, b;
    // One fold each with equal contributions, so the base is the only difference between the two
    // trees.
    a.add_fold(Player::Oop, 100, {0, 0});
    b.add_fold(Player::Oop, 101, {0, 0});
    EXPECT_FALSE(a.same_as(b));
    // An emptied tree learns its base afresh.
    b.nodes.clear();
    b.add_fold(Player::Oop, 100, {0, 0});
    EXPECT_TRUE(a.same_as(b));
    EXPECT_THROW((void)a.pot(1), norvik::Panic);
}

// Showdown card lists of every length read back (inline up to four, pooled beyond) and leave
// the node childless; a node past the child limit is refused, not truncated.
TEST(TreeStorage, ShowdownCardsOfAnyLengthAndTheChildLimit) {
    gto::Tree t;
    // Lengths 0 to 7 cover both storage forms and the step between them at four and five. All
    // lists go into one tree, so the pooled ones must also keep apart from each other.
    for (std::size_t n = 0; n <= 7; ++n) {
        std::vector<Card> cards;
        for (std::size_t k = 0; k < n; ++k) cards.push_back(Card(3 * k + 1));
        const std::uint64_t sd = t.add_showdown(10, {0, 0}, cards);
        const auto back = t.showdown_cards(sd);
        EXPECT_EQ(std::vector<Card>(back.begin(), back.end()), cards) << n;
        EXPECT_TRUE(t.children(sd).empty()) << n;
        EXPECT_EQ(t.nodes[sd].num_children(), 0u) << n;
    }
    const std::vector<gto::Action> many(gto::kMaxChildren + 1, gto::Action{ActionType::Check, "check", 0});
    EXPECT_THROW(t.add_decision(Player::Oop, 10, {0, 0}, many), norvik::Panic);
    // The limit itself is accepted, on the same tree that has just refused one action more.
    const std::vector<gto::Action> most(gto::kMaxChildren, gto::Action{ActionType::Check, "check", 0});
    EXPECT_EQ(t.nodes[t.add_decision(Player::Oop, 10, {0, 0}, most)].num_children(), gto::kMaxChildren);
}

}  // namespace
