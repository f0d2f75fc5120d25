// The bet-size list texts: the reader, the typing filter, normalisation, the summary and
// hover texts as tables; and the clamp that every value entering the configuration passes.
#include "src/spot/bet_size_text.h"
#include "src/spot/spot_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvik;

namespace {
// Stands for an entry that cannot be read. It holds a place in the expected list, so "33,,75" is
// {33, bad, 75} and later entries keep their positions.
constexpr std::nullopt_t bad = std::nullopt;
}

// Empty entries at the end of the text vanish, however many commas there are, while an empty entry
// at the front or in the middle comes back as bad. A number must be whole and from 1 to
// 4294967295, the largest uint32_t; one more is refused, not wrapped to 0. Order and duplicates
// are kept.
TEST(BetSizeText, ParseTable) {
    struct Case {
        const char* text;
        std::vector<BetSizeEntry> want;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"33,75,", {33u, 75u}},
        {"33,75,,", {33u, 75u}},
        {"33,,75", {33u, bad, 75u}},
        {",33", {bad, 33u}},
        {"33.5", {bad}},
        {"0", {bad}},
        {"-20", {bad}},
        {"+50", {50u}},
        {"4294967296", {bad}},
        {"4294967295", {4294967295u}},
        {"75,33,75", {75u, 33u, 75u}},
        {"33%%", {33u}},
        {"33 %", {bad}},  // the inner blank stays once the % is gone
        {" 33 , 75% ", {33u, 75u}},
        {"++5", {bad}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bet_sizes(c.text), c.want) << "'" << c.text << "'";
}

// Filtering works on one character at a time: a blank or semicolon turns into a comma, letters and
// the slash drop out, and digits, percent signs and dots stay. "33, 75" therefore gets two commas,
// one typed and one from the blank.
TEST(BetSizeText, FilterNormaliseSummaryAndHover) {
    struct Filter {
        const char* typed;
        const char* want;
    } filters[] = {{"33 75", "33,75"}, {"33, 75", "33,,75"}, {"33 / 75", "33,,75"}, {"33;75", "33,75"},
                   {"a1b2%.", "12%."}, {"", ""}};
    for (const auto& f : filters) EXPECT_EQ(filter_bet_size_input(f.typed), f.want) << f.typed;

    // One unreadable entry makes the whole result nullopt, whereas blank text is a valid empty
    // list and gives an empty string.
    struct Norm {
        const char* text;
        std::optional<std::string> want;
    } norms[] = {{"33%,+075,", "33,75"}, {"  ", ""}, {"33,75,", "33,75"}, {"33,,75", std::nullopt}, {"+50", "50"}};
    for (const auto& n : norms) EXPECT_EQ(normalize_bet_sizes(n.text), n.want) << n.text;

    // The last column: a raise list on a street whose capped raise is forced all-in, which
    // an empty list still gets.
    struct Summary {
        // Unreadable entries are skipped in the summary, so "0,x" ends up with no sizes and gets
        // the same wording as empty text.
        const char* text;
        bool cap_raise_all_in;
        const char* want;
    } summaries[] = {
        {"33,75", false, "33%, 75%"},
        {"75,33,75", false, "75%, 33%, 75%"},
        {"", false, "no sizes (check / call only)"},
        {"0,x", false, "no sizes (check / call only)"},
        {"33,75", true, "33%, 75%"},
        {"", true, "all-in only (the street's last allowed raise)"},
        {"0,,", true, "all-in only (the street's last allowed raise)"},
    };
    for (const auto& c : summaries)
        EXPECT_EQ(bet_size_summary(c.text, c.cap_raise_all_in), c.want) << c.text << " " << c.cap_raise_all_in;
    EXPECT_EQ(bet_size_hover_text("", true),
              "Solves: all-in only (the street's last allowed raise)\n% of pot, comma-separated, e.g. 33,75.");
    EXPECT_EQ(bet_size_hover_text("33,75"), "Solves: 33%, 75%\n% of pot, comma-separated, e.g. 33,75.");
    // An unreadable entry puts a warning line first and also changes the closing hint.
    EXPECT_EQ(bet_size_hover_text("33,,75"),
              "Some entries can't be read and will be ignored (decimals, 0, empty gaps).\nSolves: 33%, 75%\nUse whole "
              "percentages separated by commas, e.g. 33,75.");
}

TEST(TreeConfigClamp, EveryFieldIntoItsRange) {
    // NaN compares false with every number, so a plain range comparison does not catch it;
    // infinity does compare, and the cap row expects it at the upper limit of 10,000.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    TreeConfig low;
    low.starting_pot = 0, low.effective_stack = -5, low.rake_rate = -0.1f, low.rake_cap = -1, low.max_raises_per_street = 0,
    low.auto_all_in_threshold = 30, low.max_iterations = 3, low.target_exploit_pct = 0.0f;
    TreeConfig high;
    high.starting_pot = 20'000'000, high.effective_stack = 2'000'000'000, high.rake_rate = 0.12f, high.rake_cap = inf,
    high.max_raises_per_street = 25, high.auto_all_in_threshold = 150, high.max_iterations = 1'000'000,
    high.target_exploit_pct = 9.0f;
    // Just the four float fields can hold NaN; the other fields keep their defaults, so this row
    // expects the same numbers as an untouched TreeConfig.
    TreeConfig nans;
    nans.rake_rate = nans.rake_cap = nans.auto_all_in_threshold = nans.target_exploit_pct = nan;
    struct Case {
        TreeConfig in;
        int32_t pot, stack;
        float rake, cap;
        uint32_t raises;
        float all_in;
        uint32_t iters;
        float target;
    } cases[] = {
        {low, 1, 1, 0.0f, 0.0f, 0, 50.0f, 10, 0.05f},
        {high, 10'000'000, 10'000'000, 0.1f, 10'000.0f, 20, 100.0f, 100'000, 5.0f},
        {nans, 1800, 9100, 0.05f, 300.0f, 2, 75.0f, 250, 0.3f},  // NaN takes the default
        {TreeConfig{}, 1800, 9100, 0.05f, 300.0f, 2, 75.0f, 250, 0.3f},
    };
    // Each case is taken by value because the clamp changes its argument in place. The float
    // checks are exact, so a limit must be the very float written in the table, such as 0.05f.
    for (auto c : cases) {
        const TreeConfig before = c.in;
        clamp_tree_config(c.in);
        EXPECT_EQ(c.in.starting_pot, c.pot);
        EXPECT_EQ(c.in.effective_stack, c.stack);
        EXPECT_EQ(c.in.rake_rate, c.rake);
        EXPECT_EQ(c.in.rake_cap, c.cap);
        EXPECT_EQ(c.in.max_raises_per_street, c.raises);
        EXPECT_EQ(c.in.auto_all_in_threshold, c.all_in);
        EXPECT_EQ(c.in.max_iterations, c.iters);
        EXPECT_EQ(c.in.target_exploit_pct, c.target);
        EXPECT_EQ(c.in.flop_bets, before.flop_bets);  // texts are never touched
    }
}
