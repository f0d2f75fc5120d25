// EV grading: action tokens, the session document (reader, writer, pricing rules, results),
// pricing against a small spot solved here, and the mode through the real executable.
#include "src/grade_ev/grade.h"
#include "src/grade_ev/session.h"
#include "src/grade_ev/tokens.h"

#include "common/fs.h"
#include "src/spot/range.h"
#include "gto-engine/src/cfr/evs.h"
#include "src/solution_io/rebuild.h"
#include "src/solution_io/writer.h"
#include "src/solve/solver.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

namespace fs = std::filesystem;
using namespace norvik;
using Json = nlohmann::json;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The process id in the name keeps two runs of this program apart, and the folder is emptied
// before use. A second call with the same tag therefore wipes what the first one held, so each use
// in this file has its own tag.
fs::path temp_dir(const char* tag) {
    auto d = fs::temp_directory_path() / fmt::format("norvik-grade-{}-{}", tag, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Kind, percentage, label and amount are set independently, so a test can build edges whose parts
// disagree, such as an all-in label on a 33 percent bet.
gto::ActionEdge edge(gto::ActionKind::Tag tag, uint32_t pct, std::string label, int32_t amount) {
    gto::ActionEdge e;
    e.kind = {tag, pct};
    e.label = std::move(label);
    e.amount = amount;
    return e;
}

using K = gto::ActionKind;
const gto::ActionEdge kCheck = edge(K::Check, 0, "X", 0);
const gto::ActionEdge kFold = edge(K::Fold, 0, "F", 0);
const gto::ActionEdge kCall = edge(K::Call, 0, "C", 300);
const gto::ActionEdge kBet33 = edge(K::Bet, 33, "B33", 300);
const gto::ActionEdge kBet75 = edge(K::Bet, 75, "B75", 675);
const gto::ActionEdge kBet25 = edge(K::Bet, 25, "B25", 225);
const gto::ActionEdge kRaise150 = edge(K::Raise, 150, "R150", 1200);
// Can be reached in two ways: by "allin", because 9550 is the largest amount, and by "bet:33",
// because the percentage is still 33. The formatter writes it by amount instead, as "bet:9550".
const gto::ActionEdge kAllInBet = edge(K::Bet, 33, "A9550", 9550);

}  // namespace

// ---- tokens ----

TEST(GradeTokens, ExactMatch) {
    // max_amount goes to the matcher as its third argument and matters to the "allin" rows: a bet
    // of 9550 matches when the maximum is 9550, a bet of 300 does not.
    struct Case {
        const char* token;
        gto::ActionEdge action;
        int32_t max_amount;
        bool match;
    };
    // Action words are case-sensitive and "donk" counts as a bet. The number may carry a plus sign
    // or leading zeros, but an empty number or trailing letters match nothing. 4294967296 is 2^32,
    // one past what the 32-bit percentage can hold. A call equal to the maximum amount is still
    // not "allin".
    const Case cases[] = {
        {"check", kCheck, 0, true},       {"fold", kFold, 0, true},         {"call", kCall, 300, true},
        {"Call", kCall, 300, false},      {"CHECK", kCheck, 0, false},      {"Bet:33", kBet33, 300, false},
        {"bet:33", kBet33, 300, true},    {"donk:33", kBet33, 300, true},   {"raise:33", kBet33, 300, false},
        {"bet:+33", kBet33, 300, true},   {"bet:033", kBet33, 300, true},   {"bet:-33", kBet33, 300, false},
        {"bet:", kBet33, 300, false},     {"bet", kBet33, 300, false},      {"bet:+", kBet33, 300, false},
        {"bet:12x", kBet33, 300, false},  {"raise:150", kRaise150, 0, true}, {"bet:150", kRaise150, 0, false},
        {"raise:4294967296", kRaise150, 0, false},
        {"allin", kAllInBet, 9550, true}, {"allin", kBet33, 9550, false},   {"allin", kCall, 300, false},
        {"bet:33", kAllInBet, 9550, true},  // an all-in whose percentage happens to match
        {"call", kCheck, 0, false},       {"fold:0", kFold, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(match_action_token(c.action, c.token, c.max_amount), c.match);
    }
}

TEST(GradeTokens, NearestSize) {
    // The check at index 0 makes sure that the returned position counts the whole action list and
    // not just the bets in it.
    const std::vector<gto::ActionEdge> bets{kCheck, kBet33, kBet75};
    // 25 and 75 are equally far from 50, so "bet:50" here shows that the earlier action wins a
    // tie.
    const std::vector<gto::ActionEdge> tie{kCheck, kBet25, kBet75};
    const std::vector<gto::ActionEdge> facing{kFold, kCall, kRaise150};
    struct Case {
        const char* token;
        const std::vector<gto::ActionEdge>* actions;
        // Index into the full action list, or nothing when the token has no readable number or the
        // list has no action of its kind.
        std::optional<size_t> pos;
    };
    // The smallest distance wins: 50 is 17 from 33 and 25 from 75, so index 1; 60 is 27 and 15
    // away, so index 2. The kind has to agree, so "raise:100" finds nothing among bets. The
    // token's number is read as a signed 64-bit value: its minimum is accepted, though its
    // distance to 150 does not fit in 64 signed bits, and one past its maximum is refused.
    const Case cases[] = {
        {"donk:50", &bets, 1},  {"bet:60", &bets, 2},       {"bet:-33", &bets, 1},   {"bet:50", &tie, 1},
        {"raise:100", &bets, std::nullopt}, {"bet", &bets, std::nullopt}, {"bet:", &bets, std::nullopt},
        {"bet:12x", &bets, std::nullopt},   {"call:5", &bets, std::nullopt},
        {"raise:4294967296", &facing, 2},   {"raise:-9223372036854775808", &facing, 2},
        {"raise:9223372036854775808", &facing, std::nullopt}, {"bet:--3", &bets, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(nearest_size_action(*c.actions, c.token), c.pos);
    }
    EXPECT_EQ(nearest_size_action({}, "bet:5"), std::nullopt);
    // The grading's lookup: exact first (the all-in by "allin"), then nearest.
    const std::vector<gto::ActionEdge> two_max{kCheck, edge(K::Bet, 50, "A900", 900), edge(K::Bet, 60, "A900", 900)};
    // Both bets reach the list's largest amount, 900, and the first of them is taken.
    EXPECT_EQ(find_token_action(two_max, "allin"), 1u);
    // The raise to 1200 is the largest amount in this list, so it is found although its label is
    // R150 and not an all-in label.
    EXPECT_EQ(find_token_action(facing, "allin"), 2u);
    // The call holds the largest amount here, but a call does not stand in for an all-in.
    EXPECT_EQ(find_token_action(std::vector<gto::ActionEdge>{kFold, kCall}, "allin"), std::nullopt);
    // No bet of exactly 50 exists, so the lookup falls through to the nearest size, 33.
    EXPECT_EQ(find_token_action(bets, "bet:50"), 1u);
}

TEST(GradeTokens, FormatToken) {
    struct Case {
        gto::ActionEdge action;
        const char* token;
    };
    // A size is normally written as its percentage, but an edge with an all-in label is written
    // with its chips: 9550 and not 33, 1200 and not 80. The last row's label has no number in it,
    // so its 40 can only come from the kind.
    const Case cases[] = {{kCheck, "check"}, {kFold, "fold"},          {kCall, "call"},
                          {kBet33, "bet:33"}, {kRaise150, "raise:150"}, {kAllInBet, "bet:9550"},
                          {edge(K::Raise, 80, "A1200", 1200), "raise:1200"},
                          {edge(K::Bet, 40, "B", 300), "bet:40"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(format_action_token(c.action), c.token);
    }
}

// ---- small helpers ----

TEST(GradeHelpers, CardsCombosAndTimes) {
    using poker_eval::Card;
    // A card number is rank times 4 plus suit, with ranks from 2 = 0 and suits in the order c, d,
    // h, s: Ah is 12 * 4 + 2 = 50 and Kd is 11 * 4 + 1 = 45. The higher card is written first
    // whichever order the arguments come in.
    EXPECT_EQ(format_combo(Card(45), Card(50)), "AhKd");
    EXPECT_EQ(format_combo(Card(50), Card(45)), "AhKd");
    struct CardCase {
        const char* text;
        int card;  // -1: not a card
    };
    // Rank and suit are accepted in either case, but the text must be exactly two characters, so a
    // ten is "T" and "10h" is refused.
    const CardCase cards[] = {{"Ah", 50}, {"ah", 50}, {"AH", 50}, {"tD", 33}, {"2c", 0},
                              {"10h", -1}, {"Tx", -1}, {"1h", -1}, {"", -1}, {"A", -1}};
    for (const auto& c : cards) {
        SCOPED_TRACE(c.text);
        auto got = parse_rep_card(c.text);
        if (c.card < 0)
            EXPECT_FALSE(got.has_value());
        else
            EXPECT_EQ(got, std::optional<Card>(Card(c.card)));
    }
    struct TimeCase {
        uint64_t ns;
        const char* text;
    };
    // The unit is the largest one that gives at least 1, and trailing zeros are dropped:
    // 1250000000 ns is 1.25s. All nine decimals survive when they are needed, as in 1.000000001s.
    const TimeCase times[] = {{2000000000ull, "2s"}, {1250000000ull, "1.25s"}, {731204000ull, "731.204ms"},
                              {80, "80ns"},          {1000, "1µs"},            {1500, "1.5µs"},
                              {1000000001ull, "1.000000001s"}, {0, "0ns"}};
    for (const auto& t : times) EXPECT_EQ(format_elapsed_ns(t.ns), t.text);

    const float all_nan[] = {kNaN, kNaN};
    const float mixed[] = {kNaN, -3.0f, -1.5f};
    // NaN entries are skipped, so a row with nothing else has no best value, which differs from a
    // best value of 0.
    EXPECT_EQ(best_row_value(all_nan), std::nullopt);
    EXPECT_EQ(best_row_value(mixed), -1.5f);
    // 0.125 is exact in binary, so this is a true tie at 12.5 cents. Ties round away from zero on
    // both sides.
    EXPECT_EQ(round_cents(0.125), 0.13);
    EXPECT_EQ(round_cents(-0.125), -0.13);
    // A small negative value rounds to -0.0 and keeps its sign. Callers that must not show "-0.0"
    // have to deal with that themselves.
    EXPECT_TRUE(std::signbit(round_cents(-0.001)));
    // The category ends at the first colon; the later colons belong to the detail. A message
    // without a colon is its own category.
    EXPECT_EQ(failure_category("load: open x: No such file: really"), "load");
    EXPECT_EQ(failure_category("root board < 3"), "root board < 3");
    EXPECT_EQ(format_failure_counts({}), "{}");
    // The keys come out sorted, whatever order the counts were given in.
    EXPECT_EQ(format_failure_counts({{"nav", 2}, {"action", 1}}), "{\"action\": 1, \"nav\": 2}");
}

// ---- the document ----

TEST(GradeSession, ReaderLimitsAndErrors) {
    // Builds nothing but nested arrays, so the bracket count is the nesting depth and the column
    // of the failing bracket equals its level.
    auto nest = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(parse_session_text(nest(127)).ok());
    auto deep = parse_session_text(nest(128));
    ASSERT_FALSE(deep.ok());
    // The 128th opening bracket is the one refused, so the error points at column 128 and not at
    // the end of the text.
    EXPECT_NE(deep.error().find("line 1 column 128"), std::string::npos) << deep.error();
    EXPECT_TRUE(parse_session_text(" {\"a\": 1} \r\n\t").ok());
    struct Case {
        const char* text;
        const char* part;
    };
    const Case bad[] = {{"{\"a\": 1} x", "line 1, column 10"}, {"{\"a\": [1,\n2,}", "line 2, column 3"},
                        {"", "parse error"}, {"{\"a\": \"x\" /* c */}", "parse error"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        auto r = parse_session_text(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.part), std::string::npos) << r.error();
    }
    // Brackets inside strings do not nest.
    EXPECT_TRUE(parse_session_text("[\"" + std::string(200, '[') + "\\\"\"]").ok());
}

TEST(GradeSession, WriterForms) {
    // Each entry covers one writing rule: keys out of order, a repeated key, empty containers, the
    // largest unsigned 64-bit integer, a float in exponent form, negative zero, and text with
    // characters that need escaping next to one that does not.
    auto doc = parse_session_text(R"({"z": 1.50, "a": {"y": [], "b": {}, "x": [1, -2, 2.0, 1e2, 18446744073709551615]},
        "dup": 1, "s": "é\n\"", "dup": "last", "n": null, "t": true, "m": -0.0, "f": 0.1})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    (*doc)["nan"] = std::numeric_limits<double>::quiet_NaN();
    auto text = write_session_text(*doc);
    ASSERT_TRUE(text.ok());
    // Keys are sorted, the last duplicate wins, and empty containers stay on one line. Floats keep
    // a decimal point (1e2 becomes 100.0) while integers stay exact. NaN has no JSON form and
    // becomes null. The text has no final newline.
    EXPECT_EQ(*text,
              "{\n"
              "  \"a\": {\n"
              "    \"b\": {},\n"
              "    \"x\": [\n"
              "      1,\n"
              "      -2,\n"
              "      2.0,\n"
              "      100.0,\n"
              "      18446744073709551615\n"
              "    ],\n"
              "    \"y\": []\n"
              "  },\n"
              "  \"dup\": \"last\",\n"
              "  \"f\": 0.1,\n"
              "  \"m\": -0.0,\n"
              "  \"n\": null,\n"
              "  \"nan\": null,\n"
              "  \"s\": \"é\\n\\\"\",\n"
              "  \"t\": true,\n"
              "  \"z\": 1.5\n"
              "}");
}

TEST(GradeSession, WhichDecisionsArePriced) {
    // Of eleven entries, those at 0, 2 and 10 are priced. The others drop out for the street
    // "preflop", a penalty that is text, no grade, a hand id that is a number, a hand without a
    // path, an empty token, an empty combo, and an entry that is no object. Dropped entries raise
    // no error.
    auto doc = parse_session_text(R"({
      "hands": [
        {"id": "h1", "rep": {"nrx_path": "b.nrx"}},
        {"id": "h2", "rep": {"nrx_path": "old.nrx"}},
        {"id": "h2", "rep": {"nrx_path": "a.nrx"}},
        {"id": 7, "rep": {"nrx_path": "n.nrx"}},
        {"id": "h3", "rep": {}}
      ],
      "decisions": [
        {"street": "flop", "hand": "h1", "action": {"token": "check"},
         "node_path": ["oop/bet:33", 5, "call"], "grade": {"penalty": 0, "combo_mapped": "AhKd", "rep_cards": ["2c", 1, "3d", "4h"]}},
        {"street": "preflop", "hand": "h1", "action": {"token": "check"}, "grade": {"penalty": 0, "combo_mapped": "AhKd"}},
        {"street": "Preflop", "hand": "h2", "action": {"token": "fold"}, "grade": {"penalty": 1.5, "combo_mapped": "AhKd"}},
        {"street": "turn", "hand": "h1", "action": {"token": "check"}, "grade": {"penalty": "1", "combo_mapped": "AhKd"}},
        {"street": "turn", "hand": "h1", "action": {"token": "check"}},
        {"street": "turn", "hand": 7, "action": {"token": "check"}, "grade": {"penalty": 0, "combo_mapped": "AhKd"}},
        {"street": "turn", "hand": "h3", "action": {"token": "check"}, "grade": {"penalty": 0, "combo_mapped": "AhKd"}},
        {"street": "turn", "hand": "h1", "action": {"token": ""}, "grade": {"penalty": 0, "combo_mapped": "AhKd"}},
        {"street": "turn", "hand": "h1", "action": {"token": "check"}, "grade": {"penalty": 0, "combo_mapped": ""}},
        "not an object",
        {"hand": "h1", "action": {"token": "bet:50"}, "node_path": "x", "grade": {"penalty": -2, "combo_mapped": "QsQh"}}
      ]})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    auto groups = collect_grade_items(*doc);
    ASSERT_TRUE(groups.ok()) << groups.error();
    // There is no group for old.nrx, because the second hand with id h2 replaced the one that
    // named it.
    ASSERT_EQ(groups->size(), 2u);
    auto it = groups->begin();
    EXPECT_EQ(it->first, fs::path("a.nrx"));  // paths in order, the last hand of an id wins
    ASSERT_EQ(it->second.size(), 1u);
    // The street is compared exactly, so "Preflop" with a capital does not count as preflop and is
    // priced.
    EXPECT_EQ(it->second[0].decision_index, 2u);
    ++it;
    EXPECT_EQ(it->first, fs::path("b.nrx"));
    ASSERT_EQ(it->second.size(), 2u);
    const GradeItem& first = it->second[0];
    EXPECT_EQ(first.decision_index, 0u);
    // The number 5 in the path, like the number 1 in the cards below, is left out and the strings
    // around it close up.
    EXPECT_EQ(first.node_path, (std::vector<std::string>{"oop/bet:33", "call"}));
    EXPECT_EQ(first.rep_cards, (std::vector<std::string>{"2c", "3d", "4h"}));
    EXPECT_EQ(first.token, "check");
    EXPECT_EQ(first.combo_mapped, "AhKd");
    // Indexes refer to the document's own array, skipped entries included, because the results are
    // written back by them. This entry also shows that a missing street and a negative penalty do
    // not exclude a decision.
    EXPECT_EQ(it->second[1].decision_index, 10u);
    EXPECT_TRUE(it->second[1].node_path.empty());

    // All four are valid JSON, so the refusal comes from the collecting step: a root that is no
    // object, a missing key and a value of the wrong type share one message.
    for (const char* text : {"[]", "{}", "{\"decisions\": {}}", "3"}) {
        auto d = parse_session_text(text);
        ASSERT_TRUE(d.ok());
        auto g = collect_grade_items(*d);
        ASSERT_FALSE(g.ok()) << text;
        EXPECT_EQ(g.error(), "decisions missing");
    }
}

TEST(GradeSession, ResultsAndTotals) {
    auto doc = parse_session_text(R"({"decisions": [
        {"grade": {"penalty": 0, "ev_error": "old", "keep": 1}},
        {"grade": {"penalty": 0, "ev_chosen_bb": 9}},
        {"grade": {"penalty": 0}},
        {"grade": {"penalty": 0}}
      ], "grading_totals": {"other": "kept", "ev_priced": 99}})");
    ASSERT_TRUE(doc.ok());
    std::vector<GradeOutcome> outs(4);
    // The fields are decision index, priced flag, value per token, chosen EV, best EV and error.
    // "check" appears twice and the later value, -0.006, is the one stored. The loss comes from
    // the unrounded numbers: 1.236 + 0.006 = 1.242, written as 1.24, whereas subtracting the
    // rounded ones would give 1.25.
    outs[0] = {0, true, {{"check", 0.004}, {"bet:33", 1.236}, {"check", -0.006}}, -0.006, 1.236, {}};
    outs[1] = {1, false, {}, 0, 0, "load: open x: gone: really"};
    // A row of NaN only: no best value, no loss.
    outs[2] = {2, true, {{"fold", std::nan("")}}, std::nan(""), std::nan(""), {}};
    // The chosen action beats every other one: the loss is 0, never negative.
    outs[3] = {3, true, {{"call", 2.0}}, 2.0, 1.0, {}};
    // This is a second outcome for decision 3, so it overwrites the first. Its loss is -0.0 minus
    // 0.0, which is -0.0 in floating point, and the sign check below depends on it.
    outs.push_back({3, true, {{"fold", -0.0}, {"call", 0.0}}, 0.0, -0.0, {}});  // never written as -0.0
    // Starts as true so that the next check proves the call writes the flag even when nothing was
    // replaced.
    bool replaced = true;
    GradeTotals t = apply_outcomes(*doc, outs, &replaced);
    EXPECT_FALSE(replaced);
    // Counts priced outcomes and not distinct decisions: 0, 2, and 3 twice.
    EXPECT_EQ(t.ev_priced, 4u);
    // The total is summed before rounding; only the value written to the document is cut to cents.
    EXPECT_DOUBLE_EQ(t.ev_loss_total, 1.242);
    EXPECT_EQ(t.failures, (std::map<std::string, uint32_t>{{"load", 1}}));
    const Json& d = (*doc)["decisions"];
    EXPECT_EQ(d[0]["grade"]["ev_error"], "old");  // kept beside the new EV keys
    EXPECT_EQ(d[0]["grade"]["ev_by_token"], Json::parse(R"({"check": -0.01, "bet:33": 1.24})"));
    EXPECT_EQ(d[0]["grade"]["ev_loss_bb"], 1.24);
    EXPECT_EQ(d[1]["grade"]["ev_chosen_bb"], 9);  // an earlier EV key stays beside the error
    EXPECT_EQ(d[1]["grade"]["ev_error"], "load: open x: gone: really");
    EXPECT_TRUE(d[2]["grade"]["ev_best_bb"].is_null());
    EXPECT_TRUE(d[2]["grade"]["ev_chosen_bb"].is_null());
    EXPECT_EQ(d[2]["grade"]["ev_loss_bb"], 0.0);
    EXPECT_EQ(d[3]["grade"]["ev_loss_bb"], 0.0);
    EXPECT_FALSE(std::signbit(d[3]["grade"]["ev_loss_bb"].get<double>()));
    const Json& tot = (*doc)["grading_totals"];
    EXPECT_EQ(tot["other"], "kept");
    // The 99 left from an earlier grading is overwritten and not added to.
    EXPECT_EQ(tot["ev_priced"], 4);
    EXPECT_EQ(tot["ev_loss_total_bb"], 1.24);
    EXPECT_EQ(tot["ev_failures"], Json::parse(R"({"load": 1})"));
    // Checked in the written text as well, so that no long binary fraction reaches the file.
    EXPECT_NE(write_session_text(*doc)->find("\"ev_loss_total_bb\": 1.24,"), std::string::npos);

    // Totals under a key that holds a plain value replace it; null and absence create them.
    for (const char* text : {R"({"decisions": [], "grading_totals": 5})", R"({"decisions": [], "grading_totals": null})",
                             R"({"decisions": []})"}) {
        auto e = parse_session_text(text);
        bool rep = false;
        apply_outcomes(*e, {}, &rep);
        // Only the document whose totals are the plain value 5 reports a replacement; null counts
        // as absent.
        EXPECT_EQ(rep, std::string(text).find("5") != std::string::npos) << text;
        EXPECT_EQ(write_session_text((*e)["grading_totals"]).value(),
                  "{\n  \"ev_failures\": {},\n  \"ev_loss_total_bb\": 0.0,\n  \"ev_priced\": 0\n}");
    }
}

// ---- pricing against a solved spot ----

namespace {

// Flop Kh 7d 2c, pot 1000, stacks 1000, one bet size of half the pot on the flop and the
// turn, no raises, no river bets: small enough to solve in about a second.
SolverInput grade_spot() {
    // The first range belongs to the player out of position and the second to the one in position.
    // That is why the tests ask for AsAh at the root and QsQh when facing a bet.
    SolverInput in = norvik::testing::small_solver_input(30, "AA,KK,AKs", "QQ,JJ,AQs");
    in.config.river_bets = {"", ""};
    in.batch = true;
    return in;
}

// Solves the spot once for the whole suite and shares the result. The solution goes through a
// file, written and read back, so pricing runs on what a real .nrx gives. The tests only read the
// shared solver, which keeps them independent of their order.
class GradeSolved : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(temp_dir("solved"));
        nrx_ = new fs::path(*dir_ / "spot.nrx");
        SolverInput in = grade_spot();
        SolutionMeta meta;
        // The configuration must be copied before the next line moves the input into the solver.
        meta.config = in.config;
        gto::Solver game = norvik::testing::solve_small_spot(std::move(in));
        ASSERT_TRUE(write_solution_file(game, meta, *nrx_).ok());
        auto opened = read_solution_file(*nrx_);
        ASSERT_TRUE(opened.ok()) << opened.error();
        solved_ = new OpenedSolution(std::move(opened).value());
        // The file brings no action EVs with it; compute_evs has to fill them in before any item
        // is priced. The checks on both sides make sure that this step is what supplies them.
        ASSERT_FALSE(has_action_evs(solved_->solver));
        gto::compute_evs(solved_->solver);
        ASSERT_TRUE(has_action_evs(solved_->solver));
    }
    static void TearDownTestSuite() {
        delete solved_;
        // The folder is removed while dir_ still holds its path; the path objects are freed after
        // that.
        fs::remove_all(*dir_);
        delete nrx_;
        delete dir_;
    }

    // Goes straight to price_item, past the JSON layer. The index 7 has no meaning of its own and
    // lets a test see that it is carried through. The default cards are the turn and the river, in
    // that order, and neither is on the flop.
    static GradeOutcome price(std::vector<std::string> path, std::string token, std::string combo,
                              std::vector<std::string> rep = {"3s", "4h"}) {
        GradeItem item{7, std::move(path), std::move(token), std::move(combo), std::move(rep)};
        return price_item(solved_->solver, solved_->meta.config, item);
    }

    static fs::path* dir_;
    static fs::path* nrx_;
    // Rebuilt solver with its EVs filled in, plus the file's metadata, whose configuration pricing
    // also needs.
    static OpenedSolution* solved_;
};

fs::path* GradeSolved::dir_ = nullptr;
fs::path* GradeSolved::nrx_ = nullptr;
OpenedSolution* GradeSolved::solved_ = nullptr;

// Returns the first value stored for the token. An absent token marks the test as failed but does
// not stop it, so the 0 returned then is only a filler.
double token_ev(const GradeOutcome& o, const std::string& token) {
    for (const auto& [t, v] : o.ev_by_token)
        if (t == token) return v;
    ADD_FAILURE() << "no token " << token;
    return 0;
}

}  // namespace

TEST_F(GradeSolved, FailuresNameTheirCause) {
    using V = std::vector<std::string>;
    struct Case {
        V path;
        const char* token;
        const char* combo;
        V rep;
        const char* error;
    };
    // Two checks close each street, so six run through flop, turn and river and end the hand.
    const V cc(6, "check");
    // Rep cards are parsed before the line is walked, so a bad river card fails even an empty
    // path. Only the text up to the first slash is cut off as the player, which leaves 'b/call' as
    // the token. Two checks without a turn card fail at the decision node; a third check makes the
    // same gap fail mid-path. The nearest-size search does not cross kinds, so "raise:60" finds
    // nothing where only a check and a bet exist.
    const Case cases[] = {
        {{}, "check", "AsAh", {"10h"}, "badcard: rep card '10h'"},
        {{}, "check", "AsAh", {"3s", "Tx"}, "badcard: rep card 'Tx'"},  // even when the river is never reached
        {{"check", "offtree"}, "check", "QsQh", {}, "offtree: path contains offtree marker"},
        {{"a/b/call"}, "check", "AsAh", {}, "action: 'b/call' not at node"},
        {{"raise:100"}, "check", "AsAh", {}, "action: 'raise:100' not at node"},
        {{"bet:50", "fold"}, "check", "AsAh", {}, "terminal: path walked into a terminal state"},
        {cc, "check", "AsAh", {"3s", "4h"}, "terminal: path walked into a terminal state"},  // the river closes
        {{"check", "check"}, "check", "AsAh", {}, "nav: navigate failed at decision node"},  // no turn card
        {{"check", "check", "check"}, "check", "QsQh", {}, "nav: navigate failed mid-path"},
        {{}, "check", "QsQh", {}, "combo: QsQh not at node"},  // IP's hand at OOP's node
        {{}, "check", "KsKh", {}, "combo: KsKh not at node"},  // blocked by the board
        {{}, "raise:60", "AsAh", {}, "action: chosen 'raise:60' not at node"},
        {{}, "fold", "AsAh", {}, "action: chosen 'fold' not at node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto o = price(c.path, c.token, c.combo, c.rep);
        EXPECT_FALSE(o.priced);
        // A failed outcome keeps its index too, since its error has to be written to the right
        // decision.
        EXPECT_EQ(o.decision_index, 7u);
        EXPECT_EQ(o.error, c.error);
    }
}

TEST_F(GradeSolved, PricesAtTheNodeOfTheLine) {
    // The root: an empty line.
    auto root = price({}, "check", "AsAh");
    ASSERT_TRUE(root.priced) << root.error;
    ASSERT_EQ(root.ev_by_token.size(), 2u);
    EXPECT_EQ(root.ev_by_token[0].first, "check");
    EXPECT_EQ(root.ev_by_token[1].first, "bet:50");
    // The best value is the largest over the actions at the node, the chosen one included.
    EXPECT_DOUBLE_EQ(root.ev_best_bb, std::max(root.ev_by_token[0].second, root.ev_by_token[1].second));
    EXPECT_DOUBLE_EQ(root.ev_chosen_bb, root.ev_by_token[0].second);
    // A pair of aces on K72 wins most showdowns: worth more than nothing.
    EXPECT_GT(root.ev_best_bb, 0.0);
    // donk:40 has no exact match: the nearest bet is priced.
    auto nearest = price({}, "donk:40", "AsAh");
    ASSERT_TRUE(nearest.priced);
    // 50 is the only bet size at the root, so 40 is priced as that bet.
    EXPECT_DOUBLE_EQ(nearest.ev_chosen_bb, root.ev_by_token[1].second);

    // Flop bet and call, then the turn's only bet is all-in (500 into 2000, labelled A500):
    // bet:50 finds it by size. Facing it, IP's fold loses exactly the 500 chips it called.
    auto facing = price({"oop/bet:50", "ip/call", "bet:50"}, "fold", "QsQh", {"3s", "4h"});
    ASSERT_TRUE(facing.priced) << facing.error;
    ASSERT_EQ(facing.ev_by_token.size(), 2u);
    EXPECT_EQ(facing.ev_by_token[0].first, "fold");
    EXPECT_EQ(facing.ev_by_token[1].first, "call");
    // Minus 500 chips is -5.0, so one bb is 100 chips here. A fold costs what the player put in
    // since the root; the starting pot is not part of the loss. The tolerance allows for
    // single-precision values.
    EXPECT_NEAR(token_ev(facing, "fold"), -5.0, 1e-4);
    EXPECT_NEAR(facing.ev_chosen_bb, -5.0, 1e-4);
    EXPECT_DOUBLE_EQ(facing.ev_best_bb, std::max(token_ev(facing, "fold"), token_ev(facing, "call")));
    auto by_allin = price({"oop/bet:50", "ip/call", "allin"}, "call", "QsQh", {"3s", "4h"});
    ASSERT_TRUE(by_allin.priced);
    // "allin" and "bet:50" lead to the same node, so the call there has the same value.
    EXPECT_DOUBLE_EQ(by_allin.ev_chosen_bb, token_ev(facing, "call"));

    // The flop's closing call goes on to the turn: OOP acts there with the turn card dealt.
    auto turn = price({"check", "check"}, "bet:50", "AsAh", {"3s"});
    ASSERT_TRUE(turn.priced) << turn.error;
    EXPECT_EQ(turn.ev_by_token.size(), 2u);
}

TEST_F(GradeSolved, RunWritesResultsAndKeepsTheInputOnFailure) {
    fs::path session = *dir_ / "session.json";
    fs::path out = *dir_ / "out.json";
    // Braces are doubled because the text goes through fmt. h1 and h2 name the same solution file
    // and so share one group, while the hand "gone" points at a file that does not exist.
    std::string text = fmt::format(R"({{
      "meta": {{"z": 1, "a": 2}},
      "hands": [{{"id": "h1", "rep": {{"nrx_path": "{0}"}}}}, {{"id": "h2", "rep": {{"nrx_path": "{0}"}}}},
                {{"id": "gone", "rep": {{"nrx_path": "{1}"}}}}],
      "decisions": [
        {{"street": "flop", "hand": "h1", "action": {{"token": "check"}}, "node_path": [],
          "grade": {{"penalty": 0.0, "combo_mapped": "AsAh", "rep_cards": []}}}},
        {{"street": "turn", "hand": "h2", "action": {{"token": "fold"}}, "node_path": ["bet:50", "call", "bet:50"],
          "grade": {{"penalty": 1, "combo_mapped": "QsQh", "rep_cards": ["3s", "4h"]}}}},
        {{"street": "flop", "hand": "h2", "action": {{"token": "check"}}, "node_path": ["offtree"],
          "grade": {{"penalty": 1, "combo_mapped": "QsQh"}}}},
        {{"street": "flop", "hand": "gone", "action": {{"token": "check"}},
          "grade": {{"penalty": 1, "combo_mapped": "QsQh"}}}}
      ]}})",
                                   nrx_->string(), (*dir_ / "missing.nrx").string());
    ASSERT_TRUE(write_file_atomic(session, text).ok());
    // The run succeeds even though two of the four decisions fail; such failures are recorded in
    // the document instead.
    ASSERT_TRUE(run_grade_ev(session.string(), out.string()).ok());
    EXPECT_EQ(read_file(session).value(), text);  // --out leaves the input alone
    auto doc = parse_session_text(read_file(out).value());
    ASSERT_TRUE(doc.ok());
    const Json& d = (*doc)["decisions"];
    EXPECT_TRUE(d[0]["grade"].contains("ev_by_token"));
    // An exact comparison works here because the written value is rounded to cents.
    EXPECT_EQ(d[1]["grade"]["ev_chosen_bb"], -5.0);
    EXPECT_EQ(d[2]["grade"]["ev_error"], "offtree: path contains offtree marker");
    // rfind with position 0 tests for a prefix, as the text after it depends on the system's
    // message.
    EXPECT_EQ(d[3]["grade"]["ev_error"].get<std::string>().rfind("load: ", 0), 0u);
    EXPECT_EQ((*doc)["grading_totals"]["ev_priced"], 2);
    EXPECT_EQ((*doc)["grading_totals"]["ev_failures"], Json::parse(R"({"load": 1, "offtree": 1})"));
    EXPECT_EQ(write_session_text(*doc).value(), read_file(out).value());  // sorted, canonical form

    // Grading its own output again gives the same file.
    std::string first = read_file(out).value();
    // Input and output are the same file here. Earlier EV keys, errors and totals are replaced by
    // equal ones, so the bytes do not change.
    ASSERT_TRUE(run_grade_ev(out.string(), out.string()).ok());
    EXPECT_EQ(read_file(out).value(), first);

    // A write that fails half-way leaves the file it would have replaced whole.
    set_atomic_write_fail_after_for_tests(10);
    auto st = run_grade_ev(session.string(), session.string());
    // The failure setting holds for the whole process. It is switched off before the first ASSERT,
    // which could otherwise leave the test with every later write still failing.
    set_atomic_write_fail_after_for_tests(-1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("write: ", 0), 0u) << st.error();
    EXPECT_EQ(read_file(session).value(), text);

    // Run failures touch nothing.
    struct Case {
        std::string content;
        const char* prefix;
    };
    // The prefix tells the stage: broken syntax is "parse json", while a byte that is not valid
    // UTF-8 is already refused as "read json". A document that parses but has no decisions gets
    // the bare message.
    const Case cases[] = {{"{\"decisions\": [] x", "parse json: "},
                          {"[1]", "decisions missing"},
                          {std::string("{\"decisions\": [\"\xff\"]}"), "read json: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        ASSERT_TRUE(write_file_atomic(session, c.content).ok());
        // The output of the earlier run must go first, or the check that no file exists would say
        // nothing about this run.
        fs::remove(out);
        auto r = run_grade_ev(session.string(), out.string());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
        EXPECT_FALSE(fs::exists(out));
    }
    auto missing = run_grade_ev((*dir_ / "nope.json").string(), out.string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("read json: ", 0), 0u);
}

// ---- the mode through the executable ----

namespace {

// The exit code is -1 when the program did not exit normally, and the log is empty when no log
// file could be read.
struct Run {
    int code;
    std::string log;
};

// APPDATA decides where the program puts its log, so a fresh folder per run gives a log of that
// run alone. The arguments reach the shell as they are, which is why callers put quotes around
// paths.
Run run_norvik(const fs::path& appdata, const std::string& args) {
    std::string cmd = fmt::format("APPDATA='{}' '{}' {} >/dev/null 2>&1", appdata.string(), NORVIK_BINARY, args);
    int st = std::system(cmd.c_str());
    auto log = read_file(appdata / "norvik" / "norvik.log");
    // std::system returns a wait status and not the exit code: exit code 2 arrives as 512 on
    // Linux, so it has to be decoded.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, log.ok() ? *log : std::string()};
}

}  // namespace

TEST_F(GradeSolved, CommandLine) {
    auto app = temp_dir("cli");
    fs::path session = app / "s.json";
    // Hands and decisions name b before a, so the log order checked below can only come from
    // sorting the paths. Neither file exists; only hand h has a solution.
    std::string text = fmt::format(R"({{"hands": [{{"id": "h", "rep": {{"nrx_path": "{}"}}}},
        {{"id": "b", "rep": {{"nrx_path": "{}"}}}}, {{"id": "a", "rep": {{"nrx_path": "{}"}}}}],
      "decisions": [
        {{"hand": "b", "action": {{"token": "check"}}, "grade": {{"penalty": 0, "combo_mapped": "AsAh"}}}},
        {{"hand": "a", "action": {{"token": "check"}}, "grade": {{"penalty": 0, "combo_mapped": "AsAh"}}}},
        {{"hand": "h", "action": {{"token": "bet:50"}}, "grade": {{"penalty": 0, "combo_mapped": "AsAh"}}}},
        {{"hand": "h", "action": {{"token": "check"}}, "node_path": ["check"], "grade": {{"penalty": 0, "combo_mapped": "QsQh"}}}}
      ]}})",
                                   nrx_->string(), (app / "b.nrx").string(), (app / "a.nrx").string());
    ASSERT_TRUE(write_file_atomic(session, text).ok());
    fs::path expected = app / "expected.json";
    // The expected document is made in this process from the same input, and the executable must
    // then match it byte for byte.
    ASSERT_TRUE(run_grade_ev(session.string(), expected.string()).ok());

    auto r = run_norvik(app, fmt::format("--grade-ev '{}' --out '{}'", session.string(), (app / "o.json").string()));
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(read_file(app / "o.json").value(), read_file(expected).value());
    EXPECT_NE(r.log.find("] [grade-ev] 4 decisions across 3 .nrx files\n"), std::string::npos) << r.log;
    // Files that fail to load still take a place in the numbering and get their own progress line.
    size_t a = r.log.find("[grade-ev] [1/3] " + (app / "a.nrx").string() + " (1 decisions)");
    size_t b = r.log.find("[grade-ev] [2/3] " + (app / "b.nrx").string() + " (1 decisions)");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << r.log;
    EXPECT_NE(r.log.find("[grade-ev]   compute_evs in "), std::string::npos);
    // The two decisions of hand h are priced, and each of the two unreadable files costs one
    // decision, hence load: 2. The exit code above is 0 all the same.
    EXPECT_NE(r.log.find("[grade-ev] priced 2 / 4 decisions, total EV lost "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(" bb; failures: {\"load\": 2}\n"), std::string::npos) << r.log;

    // Without --out the input itself is rewritten.
    auto in_place = run_norvik(app, fmt::format("--grade-ev '{}'", session.string()));
    EXPECT_EQ(in_place.code, 0);
    // The same result is expected as with --out. This check comes last for this session, because
    // its input is now overwritten.
    EXPECT_EQ(read_file(session).value(), read_file(expected).value());

    auto usage_dir = temp_dir("usage");
    auto usage = run_norvik(usage_dir, "--grade-ev");
    // The exit code separates the cases: 2 for a wrong command line, 1 for a run that failed as a
    // whole, 0 for a finished run.
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.log.find("] usage: --grade-ev <graded-session.json> [--out <path>]\n"), std::string::npos);
    auto missing_dir = temp_dir("missing");
    auto missing = run_norvik(missing_dir, fmt::format("--grade-ev '{}'", (missing_dir / "none.json").string()));
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.log.find("] [grade-ev] error: read json: "), std::string::npos) << missing.log;
    fs::remove_all(app);
    fs::remove_all(usage_dir);
    fs::remove_all(missing_dir);
}
