/*
 * Checks the text form of a range in both directions: which texts parse, to what weights, with
 * which errors, and how a range is printed. Expected ranges are built by a small resolver that
 * looks names up in the card library, so the parser is not measured against itself. Printed text
 * is compared literally, and random ranges are then printed and parsed back within a tolerance.
 * The limits that run through all of it are that weights stay finite and within 0 to 1, and that
 * text holds them only to 0.01 percent.
 */
#include "src/spot/range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using norvik::Range;
using poker_eval::Combo;

// Combinations named by a class ("AKs", "QQ") or one combination ("AsKd"), resolved
// independently of the parser: classes by searching the grid's names.
std::vector<Combo> resolve(const std::string& name) {
    // A suit letter in second place together with a length of four marks a single combination.
    // "AKs" has three characters and falls through to the classes.
    if (name.size() == 4 && (name[1] == 'c' || name[1] == 'd' || name[1] == 'h' || name[1] == 's')) {
        auto a = poker_eval::parse_card(name.substr(0, 2));
        auto b = poker_eval::parse_card(name.substr(2, 2));
        // Throwing makes a typing error in a test table fail the test; returning nothing would
        // silently shorten the expected range.
        if (!a || !b) throw std::runtime_error("bad test combo " + name);
        return {poker_eval::combo_index(*a, *b)};
    }
    // Only the grid's own spelling is found, so the tables expect "AKs" even where the parsed text
    // says "KAs".
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c)
            if (poker_eval::class_name(r, c) == name) return poker_eval::class_combos(r, c);
    throw std::runtime_error("bad test class " + name);
}

// The weight is a fraction from 0 to 1, while the texts mostly give percent.
struct Expect {
    std::string name;
    float weight;
};

// Later items overwrite earlier ones: AKs at 1 followed by AcKc at 0.5 leaves three suited
// combinations at 1 and one at 0.5.
Range expected_range(const std::vector<Expect>& items) {
    Range r;
    for (const auto& e : items)
        for (Combo c : resolve(e.name)) r[c] = e.weight;
    return r;
}

void expect_near_range(const Range& got, const Range& want, float tol, const std::string& label) {
    // ASSERT returns from this helper only, so the calling test goes on with its next case after a
    // mismatch.
    for (int i = 0; i < poker_eval::kNumCombos; ++i)
        ASSERT_NEAR(got[i], want[i], tol) << label << ": combo " << poker_eval::combo_text(Combo(i));
}

TEST(RangeParse, AcceptedTexts) {
    const std::string all_pairs = "AA KK QQ JJ TT 99 88 77 66 55 44 33 22";
    // Inline weights up to 1 are fractions and larger ones percent: "AKs:1" is full weight,
    // "AKs:1.5" is 0.015. Bracket weights are percent throughout, so "[0.5]AA" is 0.005. The two
    // multiply: "[50]AKs:50[/50]" gives 0.5 x 0.5 = 0.25. Results are held within 0 and 1, so -3
    // ends as 0 and 100000 as 1.
    struct Case {
        std::string text;
        std::vector<Expect> want;  // everything else must be 0
    };
    // Blocks do not nest: a new opening bracket replaces the current weight, and a closing one
    // returns to full weight whatever number it holds. A later token overwrites an earlier one,
    // which is why "AA, AA:0" is empty. Both # and = drop the rest of their line, but not the next
    // line.
    const std::vector<Case> cases = {
        {"", {}},
        {" ,\t\r\n# only a comment\n= another\n,,", {}},
        {"AKs:50", {{"AKs", 0.5f}}},
        {"AKs: 50", {{"AKs", 0.5f}}},
        {"AKs:\t 50", {{"AKs", 0.5f}}},
        {"AKs:50%", {{"AKs", 0.5f}}},
        {"AKs:0.5", {{"AKs", 0.5f}}},
        {"AKs:.5", {{"AKs", 0.5f}}},
        {"AKs:1", {{"AKs", 1.0f}}},
        {"AKs:1.5", {{"AKs", 0.015f}}},
        {"AKs:-3", {}},
        {"AKs:100000", {{"AKs", 1.0f}}},
        {"[50]AA,KK[/50] QQ", {{"AA", 0.5f}, {"KK", 0.5f}, {"QQ", 1.0f}}},
        {"[50]AKs:50[/50]", {{"AKs", 0.25f}}},
        {"[150]AA", {{"AA", 1.0f}}},
        {"[-5]AA", {}},
        {"[0.5]AA", {{"AA", 0.005f}}},
        {"[ 50% ]AA", {{"AA", 0.5f}}},
        {"[50]AA[25]KK", {{"AA", 0.5f}, {"KK", 0.25f}}},
        {"[50]AA[/99]KK", {{"AA", 0.5f}, {"KK", 1.0f}}},
        {"[/]AA", {{"AA", 1.0f}}},
        {"AA # comment, KK", {{"AA", 1.0f}}},
        {"AA=whatever KK", {{"AA", 1.0f}}},
        {"AA # x\nKK", {{"AA", 1.0f}, {"KK", 1.0f}}},
        {"AsKd", {{"AsKd", 1.0f}}},
        {"kdas", {{"AsKd", 1.0f}}},
        {"AsKd+", {{"AsKd", 1.0f}}},
        {"AsKd:25", {{"AsKd", 0.25f}}},
        {"AKsuited", {{"AKs", 1.0f}}},
        {"AAs", {{"AA", 1.0f}}},
        {"KAs", {{"AKs", 1.0f}}},
        {"kqO", {{"KQo", 1.0f}}},
        {"QQ+", {{"AA", 1.0f}, {"KK", 1.0f}, {"QQ", 1.0f}}},
        {"TT+:50", {{"AA", .5f}, {"KK", .5f}, {"QQ", .5f}, {"JJ", .5f}, {"TT", .5f}}},
        {"K9s+", {{"KQs", 1.0f}, {"KJs", 1.0f}, {"KTs", 1.0f}, {"K9s", 1.0f}}},
        {"K9o+", {{"KQo", 1.0f}, {"KJo", 1.0f}, {"KTo", 1.0f}, {"K9o", 1.0f}}},
        {"AKo+", {{"AKo", 1.0f}}},
        {"AA, AA:0", {}},
        {"AKs, AcKc:50", {{"AKs", 1.0f}, {"AcKc", 0.5f}}},
        {"AA\xC2\xA0", {{"AA", 1.0f}}},  // a pasted no-break space is white space
    };
    for (const auto& c : cases) {
        auto got = norvik::parse_range(c.text);
        ASSERT_TRUE(got.ok()) << "text '" << c.text << "': " << got.error();
        expect_near_range(*got, expected_range(c.want), 1e-6f, "text '" + c.text + "'");
    }

    // Expansions by count, against the grid.
    struct CountCase {
        std::string text;
        int combos;
    };
    // A pair has 6 combinations, a suited class 4 and an offsuit one 12. "QQ+" is 3 x 6 = 18,
    // "A2s+" is 12 kickers x 4 = 48 and "A2o+" is 12 x 12 = 144. The plus raises the kicker only
    // up to just below the high card, so "32s+" stays at 4.
    const std::vector<CountCase> counts = {{"QQ+", 18}, {"A2s+", 48}, {"AKo+", 12}, {"22+", 78},
                                           {"32s+", 4}, {"32o+", 12}, {"A2o+", 144}};
    for (const auto& c : counts) {
        auto got = norvik::parse_range(c.text);
        ASSERT_TRUE(got.ok()) << c.text;
        int n = 0;
        for (float w : *got) n += w > 0;
        EXPECT_EQ(n, c.combos) << c.text;
    }
    auto pairs = norvik::parse_range("22+");
    ASSERT_TRUE(pairs.ok());
    // Exact equality holds because every weight on both sides is exactly 0 or 1.
    EXPECT_EQ(*pairs, *norvik::parse_range(all_pairs));
}

TEST(RangeParse, ErrorTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // White space ends a token, so in "AKs :50" the AKs is fine and ":50" fails with an empty
    // class. An unclosed bracket takes the rest of the text as its weight. Weights are plain
    // decimals: exponents, hex, nan and inf are refused. The 400 nines are proper digits but
    // exceed what even a double can hold.
    const std::vector<Case> cases = {
        {"AKs :50", "class too short: ''"},
        {"[x]AA", "bad weight: 'x'"},
        {"[]AA", "bad weight: ''"},
        {"AA [", "bad weight: ''"},
        {"[50 AA", "bad weight: '50 AA'"},
        {"[ 5 0 ]AA", "bad weight: ' 5 0 '"},
        {"As Kd", "bad rank char 's'"},
        {"AK", "non-pair without s/o: 'AK'"},
        {"A", "class too short: 'A'"},
        {"+", "class too short: ''"},
        {":50", "class too short: ''"},
        {"AKx", "bad class suffix 'x' in 'AKx'"},
        {"AXs", "bad rank char 'X'"},
        {"AAAA", "bad class suffix 'A' in 'AAAA'"},
        {"AKs:", "bad inline weight: ''"},
        {"AKs:abc", "bad inline weight: 'abc'"},
        {"AKs:50:3", "bad inline weight: '50:3'"},
        {"AA, Kx, QQ", "bad rank char 'x'"},
        {"\xC3\x84Ks", "bad rank char '\xC3\x84'"},       // a whole character, never a torn byte
        {"AK\xE2\x99\xA0", "bad class suffix '\xE2\x99\xA0' in 'AK\xE2\x99\xA0'"},
        // One card named twice is no combination at all.
        {"AsAs", "card named twice: 'AsAs'"},
        {"asAS:50", "card named twice: 'asAS'"},
        {"KK, 2c2c+", "card named twice: '2c2c'"},
        // Weights that are no finite number never enter a range.
        {"AKs:nan", "bad inline weight: 'nan'"},
        {"AKs:inf", "bad inline weight: 'inf'"},
        {"AKs:-infinity", "bad inline weight: '-infinity'"},
        {"AKs:1e2", "bad inline weight: '1e2'"},
        {"AKs:0x10", "bad inline weight: '0x10'"},
        {"[nan]AA", "bad weight: 'nan'"},
        {"[inf]AA", "bad weight: 'inf'"},
        {"[1e400]AA", "bad weight: '1e400'"},
        {"[" + std::string(400, '9') + "]AA", "bad weight: '" + std::string(400, '9') + "'"},
    };
    for (const auto& c : cases) {
        auto got = norvik::parse_range(c.text);
        ASSERT_FALSE(got.ok()) << "text '" << c.text << "' parsed";
        EXPECT_EQ(got.error(), c.error) << "text '" << c.text << "'";
    }
}

TEST(RangeParse, EveryAcceptedWeightIsFiniteInUnitInterval) {
    // Hostile but accepted texts: the weights must all land in [0, 1].
    const std::vector<std::string> texts = {"[1000000]AA:1000000", "[-1000000]AA:50, [50]KK:-7",
                                            "AKs:0.0000000000000000000000000000000000000000001",
                                            "[0.0000001]QQ:0.0000001"};
    for (const auto& t : texts) {
        auto got = norvik::parse_range(t);
        ASSERT_TRUE(got.ok()) << t << ": " << got.error();
        // Comparisons alone would reject NaN too, but isfinite states the rule outright and covers
        // infinity.
        for (float w : *got) ASSERT_TRUE(std::isfinite(w) && w >= 0.0f && w <= 1.0f) << t;
    }
    // A caller handing a non-finite block weight cannot smuggle it in either.
    Range r;
    // Calling this directly skips the bracket parsing, which would have refused nan. The call
    // still succeeds, so the weight has to be made harmless inside; std::clamp would not do it,
    // since it hands NaN back.
    ASSERT_TRUE(norvik::apply_class_token("AA", std::numeric_limits<float>::quiet_NaN(), r).ok());
    for (float w : r) ASSERT_TRUE(std::isfinite(w) && w >= 0.0f && w <= 1.0f);
}

TEST(RangeFormat, Texts) {
    struct Case {
        std::string label;
        Range range;
        std::string text;
    };
    auto from = [](const std::vector<Expect>& items) { return expected_range(items); };
    Range near_uniform = from({{"AA", 0.5f}});
    // Only 0.00005 away from the other five combinations, so AA is still expected as one class and
    // not as six single hands.
    near_uniform[resolve("AsAh")[0]] = 0.50005f;
    Range junk = from({{"AA", 1.0f}, {"KK", 1.0f}, {"QQ", 0.5f}});
    // One unusable weight in KK and one in QQ. Those two hands are left out, and the other five of
    // each class have to be listed one by one.
    junk[resolve("KsKh")[0]] = std::numeric_limits<float>::quiet_NaN();
    junk[resolve("QsQh")[0]] = -0.5f;

    // Full weights come first without brackets, then the groups by falling weight. Inside a group
    // whole classes follow grid order, and single combinations come after them. A weight of 0.9999
    // is printed as 99.99 and does not join the full group; 0.00005 is still printed, as 0.00.
    const std::vector<Case> cases = {
        {"empty", Range{}, ""},
        {"mixed groups",
         from({{"AA", 1}, {"AKs", 1}, {"KK", 1}, {"AJs", .5f}, {"QQ", .5f}, {"AsKd", .25f}}),
         "AA, AKs, KK, [50.00]AJs, QQ[/50.00], [25.00]AsKd[/25.00]"},
        {"split class", from({{"AKs", 1}, {"AcKc", .5f}}), "AdKd, AhKh, AsKs, [50.00]AcKc[/50.00]"},
        {"descending keys", from({{"KK", .25f}, {"QQ", .75f}, {"AA", 1}}),
         "AA, [75.00]QQ[/75.00], [25.00]KK[/25.00]"},
        {"below one key", from({{"AA", 0.00005f}}), "[0.00]AA[/0.00]"},
        {"just under full", from({{"AA", 0.9999f}}), "[99.99]AA[/99.99]"},
        {"near-uniform class", near_uniform, "[50.00]AA[/50.00]"},
        {"grid order then singles", from({{"22", 1}, {"AKo", 1}, {"2d2c", 0}, {"3c2c", 1}, {"AsAh", 1}}),
         "AKo, 2h2c, 2h2d, 2s2c, 2s2d, 2s2h, 3c2c, AsAh"},
        {"NaN and negatives left out", junk, "AA, KdKc, KhKc, KhKd, KsKc, KsKd, [50.00]QdQc, QhQc, QhQd, QsQc, QsQd[/50.00]"},
    };
    for (const auto& c : cases) EXPECT_EQ(norvik::format_range(c.range), c.text) << c.label;
}

TEST(RangeFormat, FullRangeHasNoBrackets) {
    Range all;
    all.weights.fill(1.0f);
    std::string text = norvik::format_range(all);
    EXPECT_EQ(text.find('['), std::string::npos);
    std::string names;
    // Builds the expected text from the grid itself: all 169 class names, row by row, with no
    // single combination among them.
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c) names += (names.empty() ? "" : ", ") + poker_eval::class_name(r, c);
    EXPECT_EQ(text, names);
    auto back = norvik::parse_range(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all);
}

TEST(RangeFormat, TinyWeightReadsBackAsZero) {
    // Printed as "[0.00]AA[/0.00]", which parses as weight zero. A hand this rare is lost when a
    // range is saved and loaded.
    Range r = expected_range({{"AA", 0.00005f}});
    auto back = norvik::parse_range(norvik::format_range(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, Range{});
}

// Random ranges of every shape: whole classes at one weight, classes with a little
// jitter, lone combinations, arbitrary weights, and exact zeros and ones.
TEST(RangeFormat, RoundTripWithinTolerance) {
    // The fixed seed makes a failing trial repeatable. The distributions may give other numbers
    // with another standard library.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> cell(0, 12);
    for (int trial = 0; trial < 300; ++trial) {
        Range r;
        // Each of the four modes gets 75 of the 300 trials.
        int mode = trial % 4;
        if (mode == 0) {
            // About three in ten combinations get a weight of their own, so hardly any class is
            // uniform.
            for (float& w : r) w = unit(rng) < 0.3f ? unit(rng) : 0.0f;
        } else {
            for (int k = 0; k < 40; ++k) {
                int row = cell(rng), col = cell(rng);
                float w = unit(rng) < 0.3f ? 1.0f : unit(rng);
                for (Combo c : poker_eval::class_combos(row, col)) {
                    // At most 0.000075 either way, less than one printed step of 0.0001. Hands of
                    // one class can land on different sides of a rounding border, which tries the
                    // grouping of nearly equal weights.
                    float jitter = mode == 2 ? (unit(rng) - 0.5f) * 0.00015f : 0.0f;
                    r[c] = std::clamp(w + jitter, 0.0f, 1.0f);
                }
            }
            // Scaling by 1325.99 keeps the index at 1325 or below, the last of the 1326
            // combinations, even for a draw of 1.0. Mode 3 adds weights under 0.001, where
            // rounding to zero happens.
            for (int k = 0; k < 20; ++k) r[size_t(unit(rng) * 1325.99f)] = mode == 3 ? unit(rng) * 0.001f : unit(rng);
        }
        std::string text = norvik::format_range(r);
        auto back = norvik::parse_range(text);
        ASSERT_TRUE(back.ok()) << back.error() << " in " << text;
        // Two printed steps: rounding costs up to half a step, and the rest leaves room for hands
        // grouped under a weight slightly off their own.
        expect_near_range(*back, r, 0.0002f, "trial " + std::to_string(trial));
    }
}

}  // namespace
