/*
 * Turns bet-sizing profiles into JSON and back, and copies them into a TreeConfig and out again. A
 * profile starts as text or as a config, and applying it writes the sizing fields while leaving
 * values such as the starting pot alone. Raise pairs that are blank on both sides are filled from
 * raise_pct on the way into the config. The save case also switches on a process-wide write
 * failure, which has to be switched off before the next write.
 */
#include "src/spot/bet_sizing.h"

#include "common/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;
using norvik::BetSizingProfile;
using norvik::SizePair;
using norvik::TreeConfig;

namespace {

const fs::path kGolden = fs::path(NORVIK_TEST_DATA) / "records" / "profile_golden.json";

// These values have to match the golden file, so a change to either needs the same change in the
// other. They include awkward cases on purpose: a fractional raise_pct, a pair made of an empty
// text and a space, and a pair with one side filled.
BetSizingProfile golden_profile() {
    BetSizingProfile p;
    p.name = "Default 40/80";
    p.flop_bets = {"40,80", "40,80"};
    p.turn_bets = {"40,80", "40,80"};
    p.river_bets = {"20,40,80", "20,40,80"};
    p.raise_pct = 62.9f;
    p.flop_raises = {"60", "60"};
    p.turn_raises = {"", " "};
    p.river_raises = {"", "75"};
    p.turn_donks = "40";
    p.river_donks = "";
    p.max_raises_per_street = 2;
    p.last_raise_is_all_in = true;
    p.auto_all_in_threshold = 75.0f;
    return p;
}

// Holds the four required fields and nothing else the profile knows; the extra "comment" key shows
// that unknown fields are skipped.
const char* kMinimal = R"({"name": "m", "flop_bets": ["33", "33"], "turn_bets": ["50", "50"],
 "river_bets": ["75", "75"], "comment": "ignored"})";

TEST(BetSizingProfile, GoldenFileIsWrittenByteForByteAndReadsBack) {
    std::string golden = norvik::read_file(kGolden).value();
    EXPECT_EQ(norvik::format_profile(golden_profile()).value(), golden);
    auto loaded = norvik::load_profile(kGolden);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, golden_profile());

    // The process id keeps parallel runs apart, and the removal clears what an earlier run with
    // the same id left. The folder is not created here, because save_profile has to make the
    // missing parents itself.
    fs::path dir = fs::path(::testing::TempDir()) / ("records_profile_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::path file = dir / "betsizes" / "p.json";
    ASSERT_TRUE(norvik::save_profile(golden_profile(), file).ok());
    EXPECT_EQ(norvik::read_file(file).value(), golden);
    // A failed write leaves the saved profile whole.
    BetSizingProfile other = golden_profile();
    other.name = "other";
    // The setting outlives this call and affects later writes in the process, so it goes back to
    // -1 before anything else is saved. The new name makes the failed content differ from the
    // golden bytes, so a replaced file would be noticed.
    norvik::set_atomic_write_fail_after_for_tests(10);
    EXPECT_FALSE(norvik::save_profile(other, file).ok());
    norvik::set_atomic_write_fail_after_for_tests(-1);
    EXPECT_EQ(norvik::read_file(file).value(), golden);
    fs::remove_all(dir);
}

TEST(BetSizingProfile, MissingOptionalFieldsTakeDefaultsAndAreWrittenBack) {
    auto p = norvik::parse_profile(kMinimal);
    ASSERT_TRUE(p.ok()) << p.error();
    // Defaults of a profile are its own, not those of TreeConfig: 4 raises and a threshold of 100
    // here, against 2 and 75 in a fresh config.
    EXPECT_EQ(p->raise_pct, 60.0f);
    EXPECT_EQ(p->flop_raises, (SizePair{"", ""}));
    EXPECT_EQ(p->river_raises, (SizePair{"", ""}));
    EXPECT_EQ(p->turn_donks, "");
    EXPECT_EQ(p->max_raises_per_street, 4u);
    EXPECT_FALSE(p->last_raise_is_all_in);
    EXPECT_EQ(p->auto_all_in_threshold, 100.0f);

    std::string written = norvik::format_profile(*p).value();
    for (const char* key : {"\"raise_pct\": 60.0", "\"max_raises_per_street\": 4", "\"auto_all_in_threshold\": 100.0",
                            "\"river_donks\": \"\""})
        EXPECT_NE(written.find(key), std::string::npos) << key;
    // Reading the written text again gives an equal profile, so spelling out the defaults changes
    // nothing.
    EXPECT_EQ(norvik::parse_profile(written).value(), *p);
}

// Columns count from 1. A missing field is reported at the closing bracket, a duplicate at the
// opening quote of the second key, and an early end one past the last character: the 13 characters
// of the last row give column 14. The array form takes fields by position, so the name and three
// bet pairs are enough, three elements are too few, and a fourteenth is trailing.
TEST(BetSizingProfile, ReaderMessages) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    } cases[] = {
        {R"({"flop_bets": ["1", "1"], "turn_bets": ["1", "1"], "river_bets": ["1", "1"]})",
         "missing field `name` at line 1 column 76"},
        {R"({"name": "x", "flop_bets": ["1", "1"], "river_bets": ["1", "1"]})", "missing field `turn_bets` at line 1 column 64"},
        {R"({"name": "x", "name": "y"})", "duplicate field `name` at line 1 column 15"},
        {R"({"name": "x", "flop_bets": ["33"]})", "invalid length 1, expected an array of length 2 at line 1 column 33"},
        {R"({"name": "x", "flop_bets": ["1", "2", "3"]})", "trailing characters at line 1 column 39"},
        {R"({"name": "x", "raise_pct": "60"})", "invalid type: string \"60\", expected f32 at line 1 column 28 (field `raise_pct`)"},
        {R"(["x", ["1", "1"], ["1", "1"]])",
         "invalid length 3, expected struct BetSizingProfile with 13 elements at line 1 column 29"},
        {R"(["x", ["1", "1"], ["1", "1"], ["1", "1"]])", ""},
        {R"(["x", ["1", "1"], ["1", "1"], ["1", "1"], 62.9, ["", ""], ["", ""], ["", ""], "", "", 4, false, 100, 0])",
         "trailing characters at line 1 column 102"},
        {R"(["x", ["1", "1"], ["1", "1"], ["1", "1"]] [])", "trailing characters at line 1 column 43"},
        {"{\"name\": \"x\",", "EOF while parsing an object at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto p = norvik::parse_profile(c.text);
        // An expected text of length zero marks a row that must read; it skips the error checks
        // below, which apply to failures.
        if (*c.error == 0) {
            EXPECT_TRUE(p.ok()) << c.text << ": " << p.error();
            continue;
        }
        ASSERT_FALSE(p.ok()) << c.text;
        EXPECT_EQ(p.error(), c.error) << c.text;
    }
    auto missing = norvik::load_profile("/nonexistent/p.json");
    ASSERT_FALSE(missing.ok());
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The rest of the message is left open because it depends on the system.
    EXPECT_EQ(missing.error().rfind("read /nonexistent/p.json: ", 0), 0u) << missing.error();
}

TEST(BetSizingProfile, ApplyUsesTheRaiseFallbackForBlankPairs) {
    BetSizingProfile p = norvik::parse_profile(kMinimal).value();
    TreeConfig c;
    // Set to a value other than the default of 1800, so that an apply which reset the pot would
    // show.
    c.starting_pot = 550;
    norvik::apply_profile(p, c);
    EXPECT_EQ(c.flop_bets, (SizePair{"33", "33"}));
    EXPECT_EQ(c.river_bets, (SizePair{"75", "75"}));
    // All three raise pairs are absent from the minimal text, so each side becomes 60, the
    // whole-number form of the default raise_pct.
    for (const auto* pair : {&c.flop_raises, &c.turn_raises, &c.river_raises}) EXPECT_EQ(*pair, (SizePair{"60", "60"}));
    EXPECT_EQ(c.turn_donks, "");
    EXPECT_EQ(c.river_donks, "");
    EXPECT_EQ(c.max_raises_per_street, 4u);
    EXPECT_FALSE(c.last_raise_is_all_in);
    EXPECT_EQ(c.auto_all_in_threshold, 100.0f);
    EXPECT_EQ(c.starting_pot, 550);  // not a sizing field
    EXPECT_EQ(c.rake_cap, 300.0f);

    // Golden: 62.9 falls back to 62; a blank pair (spaces) takes it, a half-empty one does not.
    TreeConfig g;
    norvik::apply_profile(golden_profile(), g);
    EXPECT_EQ(g.flop_raises, (SizePair{"60", "60"}));
    EXPECT_EQ(g.turn_raises, (SizePair{"62", "62"}));
    EXPECT_EQ(g.river_raises, (SizePair{"", "75"}));
}

// The fallback replaces a pair only when both sides are blank, and then fills both. With one side
// filled the pair is returned as it is, so the empty side stays empty.
TEST(BetSizingProfile, ChooseSizePairAndFallbackNumber) {
    struct Case {
        SizePair pair;
        SizePair want;
    } cases[] = {
        {{"", ""}, {"60", "60"}},
        {{" ", "\t\xe3\x80\x80"}, {"60", "60"}},  // blanks, including an ideographic space
        {{"", "75"}, {"", "75"}},
        {{" 50 ", ""}, {" 50 ", ""}},  // copied untrimmed
    };
    for (const auto& c : cases) EXPECT_EQ(norvik::choose_size_pair("60", c.pair), c.want) << c.pair[0] << "|" << c.pair[1];

    // The fraction is cut off, not rounded, and the result is held within uint32_t: 0.99 and -5
    // give 0, and 1e12 gives 4294967295. NaN gives 0. The limits matter because casting an
    // out-of-range float to an integer is undefined in C++.
    struct Pct {
        float in;
        uint32_t out;
    } pcts[] = {{62.9f, 62}, {-5.0f, 0}, {0.99f, 0}, {std::nanf(""), 0}, {1e12f, 4294967295u}, {INFINITY, 4294967295u}};
    for (const auto& c : pcts) EXPECT_EQ(norvik::raise_pct_whole(c.in), c.out) << c.in;
}

TEST(BetSizingProfile, FromConfigThenApplyKeepsTheConfig) {
    TreeConfig c;
    c.turn_raises = {"", ""};
    c.river_donks = "33, 66";
    // Zero raises is a real setting and must survive the trip, not be taken as missing and
    // replaced by the profile default of 4.
    c.max_raises_per_street = 0;
    BetSizingProfile p = norvik::profile_from_config("mine", c);
    EXPECT_EQ(p.name, "mine");
    EXPECT_EQ(p.raise_pct, 60.0f);
    EXPECT_EQ(p.river_donks, "33, 66");
    // Starting from a copy of the config makes the fields outside the profile equal from the
    // outset, so a difference at the end comes from the sizing fields.
    TreeConfig back = c;
    norvik::apply_profile(p, back);
    TreeConfig want = c;
    want.turn_raises = {"60", "60"};  // the blank pair became the fallback
    EXPECT_EQ(back, want);
}

}  // namespace
