/*
 * Reads and writes game configs as JSON and looks up the pot and stack for a pair of seats. A
 * lookup takes the config's own entry for the pair first and otherwise the built-in default for
 * the config's pot type, which may not exist. Pair keys are case-sensitive throughout. Files are
 * compared byte for byte, and the save case turns on a process-wide write failure that must be
 * turned off again before the next write.
 */
#include "src/spot/game_config.h"

#include "common/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using norvik::GameConfig;
using norvik::PairValues;
using norvik::PotType;

namespace {

const fs::path kGolden = fs::path(NORVIK_TEST_DATA) / "records" / "gameconfig_golden.json";

// Has to agree with the golden file, byte for byte once formatted, so the two are changed
// together.
GameConfig golden_config() {
    GameConfig g;
    g.name = "NL500 100bb";
    g.pot_type = PotType::ThreeBet;
    g.rake_rate = 0.05f;
    g.rake_cap_bb = 3.0f;
    g.pairs = {{"utgvsbb", {20.5f, 90.0f}}, {"buvsbb", {19.5f, 90.5f}}};
    return g;
}

// Removes leftovers and returns the path without creating the folder. The save case depends on
// that, since saving must create the parents; the case with bad files creates the folder itself.
// The tag and process id keep tests and parallel runs apart.
fs::path temp_dir(const char* tag) {
    fs::path dir = fs::path(::testing::TempDir()) / (std::string("records_gameconfig_") + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    return dir;
}

TEST(GameConfig, GoldenFileIsWrittenByteForByteAndReadsBack) {
    std::string golden = norvik::read_file(kGolden).value();
    EXPECT_EQ(norvik::format_game_config(golden_config()).value(), golden);
    auto loaded = norvik::load_game_config(kGolden);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, golden_config());

    fs::path dir = temp_dir("save");
    fs::path file = dir / "gameconfigs" / "deep" / "g.json";  // folders created on saving
    ASSERT_TRUE(norvik::save_game_config(golden_config(), file).ok());
    EXPECT_EQ(norvik::read_file(file).value(), golden);
    // Without its pairs this config formats differently from the golden one, so a failed save that
    // still replaced the file would be seen below.
    GameConfig other = golden_config();
    other.pairs.clear();
    // Stays in force until reset to -1, so the reset comes straight after the failing save.
    norvik::set_atomic_write_fail_after_for_tests(5);
    EXPECT_FALSE(norvik::save_game_config(other, file).ok());
    norvik::set_atomic_write_fail_after_for_tests(-1);
    EXPECT_EQ(norvik::read_file(file).value(), golden);
    fs::remove_all(dir);
}

TEST(GameConfig, ReaderDefaultsAndForms) {
    struct Case {
        const char* text;
        // Each row edits a config that already has the defaults and the name, so it lists just
        // what its text changes. The first row changes nothing: srp is the default pot type.
        std::function<void(GameConfig&)> want;  // applied to a config named "g"
    } cases[] = {
        {R"({"name": "g", "pot_type": "srp"})", [](GameConfig&) {}},
        {R"({"pot_type": {"4bp": null}, "name": "g", "x": [1]})", [](GameConfig& g) { g.pot_type = PotType::FourBet; }},
        {R"({"name": "g", "pot_type": "5bp", "pairs": {"a": {"pot_bb": 1, "stack_bb": 2}, "a": [3, 4]}})",
         [](GameConfig& g) {
             // The pot type may also be written as an object with the variant as its key and null
             // as its value, as in the row above. A pair may be an object or an array of pot and
             // then stack.
             g.pot_type = PotType::FiveBet;
             g.pairs["a"] = {3.0f, 4.0f};  // the later value wins
         }},
        {R"(["g", "3bp", 0.1, 2])",
         [](GameConfig& g) {
             // In array form the order is name, pot type, rake rate, rake cap, pairs. Leaving off
             // the end is allowed, so the pairs stay empty here.
             g.pot_type = PotType::ThreeBet;
             g.rake_rate = 0.1f;
             g.rake_cap_bb = 2.0f;
         }},
        {R"({"name": "g", "pot_type": "srp", "pairs": {"UTGvsBB": {"stack_bb": 50, "pot_bb": 6.5, "note": 1}}})",
         [](GameConfig& g) { g.pairs["UTGvsBB"] = {6.5f, 50.0f}; }},
    };
    for (const auto& c : cases) {
        auto got = norvik::parse_game_config(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
        GameConfig want;
        want.name = "g";
        c.want(want);
        EXPECT_EQ(*got, want) << c.text;
    }
}

// Repeating a named field is an error, unlike repeating a key inside pairs, where the last one
// counts. In array form, at least the name and pot type are needed, and a pair needs both numbers.
// A wrong JSON type adds the field name in brackets, while an unknown variant lists the accepted
// spellings.
TEST(GameConfig, ReaderMessages) {
    fs::path dir = temp_dir("bad");
    fs::create_directories(dir);
    struct Case {
        const char* text;
        const char* error;  // after "parse {path}: "
    } cases[] = {
        {R"({"name": "g"})", "missing field `pot_type` at line 1 column 13"},
        {R"({"pot_type": "srp"})", "missing field `name` at line 1 column 19"},
        {R"({"name": "g", "pot_type": "SRP"})",
         "unknown variant `SRP`, expected one of `srp`, `3bp`, `4bp`, `5bp` at line 1 column 27"},
        {R"({"name": "g", "pot_type": 1})", "invalid type: integer `1`, expected enum PotType at line 1 column 27 (field `pot_type`)"},
        {R"({"name": "g", "name": "h"})", "duplicate field `name` at line 1 column 15"},
        {R"(["g"])", "invalid length 1, expected struct GameConfig with 5 elements at line 1 column 5"},
        {R"({"name": "g", "pot_type": "srp", "pairs": {"a": {"pot_bb": 1}}})", "missing field `stack_bb` at line 1 column 61"},
        {R"({"name": "g", "pot_type": "srp", "pairs": {"a": {"pot_bb": 1, "pot_bb": 2}}})",
         "duplicate field `pot_bb` at line 1 column 63"},
        {R"({"name": "g", "pot_type": "srp", "pairs": {"a": [1]}})",
         "invalid length 1, expected struct PairValues with 2 elements at line 1 column 51"},
        {R"({"name": "g", "pot_type": "srp", "pairs": []})", "invalid type: sequence, expected a map at line 1 column 43 (field `pairs`)"},
        {R"({"name": "g", "pot_type": "srp"} {"name": "h"})", "trailing characters at line 1 column 34"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A separate file name for every row makes the path in the message show that the error
        // belongs to the file just read.
        fs::path file = dir / ("bad" + std::to_string(i++) + ".json");
        ASSERT_TRUE(norvik::write_file_atomic(file, c.text).ok());
        auto got = norvik::load_game_config(file);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error(), "parse " + file.string() + ": " + c.error) << c.text;
    }
    // The byte E9 followed by a quote is not valid UTF-8. The text is refused before any JSON is
    // parsed, so the message begins with "read" and not "parse".
    fs::path latin1 = dir / "latin1.json";
    ASSERT_TRUE(norvik::write_file_atomic(latin1, "{\"name\": \"caf\xe9\", \"pot_type\": \"srp\"}").ok());
    EXPECT_EQ(norvik::load_game_config(latin1).error(), "read " + latin1.string() + ": stream did not contain valid UTF-8");
    auto missing = norvik::load_game_config(dir / "none.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("read " + (dir / "none.json").string() + ": ", 0), 0u) << missing.error();
    fs::remove_all(dir);
}

// The numbers fit a start of 100 big blinds: the pot is twice what each player put in, plus the
// blinds of seats not in the pair. For utgvsmp in srp each puts in 2, leaving 98, and the pot is 4
// + 1.5 = 5.5. For utgvsbb just the small blind is left over, which gives 4.5.
TEST(GameConfig, DefaultPairValuesTable) {
    // pot_bb / stack_bb per pair for srp, 3bp, 4bp, 5bp; a negative pot means none.
    struct Row {
        const char* key;
        // The first index follows kAllPotTypes, so reordering that array would pair the rows with
        // the wrong pot types. The second is pot, then stack.
        float v[4][2];
    } rows[] = {
        {"utgvsmp", {{5.5f, 98}, {14.5f, 93.5f}, {38.5f, 81.5f}, {-1, 0}}},
        {"utgvsco", {{5.5f, 98}, {14.5f, 93.5f}, {36.5f, 82.5f}, {-1, 0}}},
        {"utgvsbu", {{5.5f, 98}, {15.5f, 93}, {41.5f, 80}, {-1, 0}}},
        {"utgvssb", {{5, 98}, {19, 91}, {42, 79.5f}, {87, 57}}},
        {"utgvsbb", {{4.5f, 98}, {20.5f, 90}, {46.5f, 77}, {97.5f, 51.5f}}},
        {"mpvsco", {{5.5f, 98}, {14.5f, 93.5f}, {36.5f, 82.5f}, {-1, 0}}},
        {"mpvsbu", {{5.5f, 98}, {15.5f, 93}, {41.5f, 80}, {-1, 0}}},
        {"mpvssb", {{5, 98}, {19, 91}, {42, 79.5f}, {87, 57}}},
        {"mpvsbb", {{4.5f, 98}, {20.5f, 90}, {46.5f, 77}, {97.5f, 51.5f}}},
        {"covsbu", {{5.5f, 98}, {15.5f, 93}, {41.5f, 80}, {-1, 0}}},
        {"covssb", {{5, 98}, {19, 91}, {42, 79.5f}, {87, 57}}},
        {"covsbb", {{4.5f, 98}, {20.5f, 90}, {46.5f, 77}, {97.5f, 51.5f}}},
        {"buvssb", {{6, 97.5f}, {19, 91}, {40, 80.5f}, {83, 59}}},
        {"buvsbb", {{5.5f, 97.5f}, {19.5f, 90.5f}, {44.5f, 78}, {92.5f, 54}}},
        {"sbvsbb", {{5, 97.5f}, {19, 90.5f}, {42, 79}, {76, 62}}},
        // The later seat first follows the same rules.
        {"bbvssb", {{-1, 0}, {-1, 0}, {42, 79}, {76, 62}}},
        {"bbvsutg", {{-1, 0}, {-1, 0}, {42.5f, 79}, {-1, 0}}},
        {"sbvsutg", {{6, 97.5f}, {-1, 0}, {43, 79}, {-1, 0}}},
        {"UTGvsBB", {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}},
        {"bbvsbb", {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}},
    };
    for (const auto& r : rows) {
        for (int p = 0; p < 4; ++p) {
            auto got = norvik::default_pair_values(norvik::kAllPotTypes[p], r.key);
            // A pot below zero cannot be a real value, so it marks a lookup that must be empty;
            // the row is left before the result is dereferenced.
            if (r.v[p][0] < 0) {
                EXPECT_FALSE(got.has_value()) << r.key << " pot type " << p;
                continue;
            }
            ASSERT_TRUE(got.has_value()) << r.key << " pot type " << p;
            EXPECT_EQ(*got, (PairValues{r.v[p][0], r.v[p][1]})) << r.key << " pot type " << p;
        }
    }
}

// The stored entry replaces both numbers of the default: utgvsbb gives 7 and 60, not 4.5 and 98. A
// pair that is not stored falls back to the table for the current pot type.
TEST(GameConfig, PairValuesPreferTheConfig) {
    GameConfig g = norvik::parse_game_config(R"({"name": "g", "pot_type": "srp", "pairs": {"utgvsbb": [7, 60]}})").value();
    EXPECT_EQ(g.rake_rate, 0.05f);
    EXPECT_EQ(g.rake_cap_bb, 3.0f);
    EXPECT_EQ(norvik::pair_values(g, "utgvsbb"), (PairValues{7, 60}));
    EXPECT_EQ(norvik::pair_values(g, "mpvsbb"), (PairValues{4.5f, 98}));
    EXPECT_EQ(norvik::pair_values(g, "UTGvsBB"), std::nullopt);  // a different key with no default
    // Changing the pot type changes which defaults apply. utgvsbu has none for 5bp, so it is empty
    // until the config gets an entry of its own.
    g.pot_type = PotType::FiveBet;
    EXPECT_EQ(norvik::pair_values(g, "utgvsbu"), std::nullopt);
    g.pairs["utgvsbu"] = {80, 60};
    EXPECT_EQ(norvik::pair_values(g, "utgvsbu"), (PairValues{80, 60}));

    // The open size ties in with the srp stacks above: 2 leaves 98 of 100 and 2.5 leaves 97.5. The
    // big blind has no open size, and seat names must be in lower case.
    EXPECT_EQ(norvik::srp_open_size("co"), 2.0f);
    EXPECT_EQ(norvik::srp_open_size("sb"), 2.5f);
    EXPECT_EQ(norvik::srp_open_size("bb"), std::nullopt);
    EXPECT_EQ(norvik::srp_open_size("BU"), std::nullopt);
}

}  // namespace
