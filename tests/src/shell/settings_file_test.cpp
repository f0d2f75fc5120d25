/*
 * Checks how settings travel between config.json and memory, both as text through parse_settings
 * and serialize_settings and as files through load_settings and save_settings. A
 * SettingsEnvironment supplies the file path, data folders and CPU counts, so results do not
 * depend on the machine. Loading yields the settings and a flag telling whether the core count was
 * migrated: a broken file gives defaults and stays as it is, while a migration is written back at
 * once. The last test feeds the shipped templates to the spot parsers instead.
 */
#include "src/shell/settings_file.h"

#include "common/fs.h"
#include "src/spot/bet_sizing.h"
#include "src/spot/game_config.h"
#include "src/spot/range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("norvik-settings-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// The two CPU counts differ by default, so a test can tell from the result which one was used.
SettingsEnvironment env_at(const fs::path& dir, uint64_t logical = 16, uint64_t physical = 8) {
    SettingsEnvironment env;
    env.path = dir / "config.json";
    // A fixed folder keeps the user's own paths out of the defaults, which the byte-for-byte
    // comparison with the golden file needs.
    env.data_dir = [](std::string_view name) { return std::optional<fs::path>(fs::path("/data/norvik") / name); };
    env.logical_cpus = logical;
    env.physical_cores = physical;
    return env;
}

}  // namespace

TEST(SettingsFile, DefaultsWrittenMatchTheGoldenFileByteForByte) {
    TempDir t;
    auto loaded = load_settings(env_at(t.path));
    EXPECT_FALSE(loaded.migrated);
    EXPECT_FALSE(fs::exists(t.path / "config.json"));  // nothing is written at start-up
    ASSERT_TRUE(save_settings(loaded.settings, t.path / "config.json").ok());
    auto golden = read_file(fs::path(NORVIK_TEST_DATA) / "settings" / "config_default.json");
    ASSERT_TRUE(golden.ok());
    // Comparing raw bytes also pins key order, number format and white space, so a new setting or
    // default needs a new golden file.
    EXPECT_EQ(read_file(t.path / "config.json").value(), golden.value());
}

TEST(SettingsFile, BrokenFilesAreIgnoredWholeAndLeftUntouched) {
    // Several texts set dark_mode to false before or beside the broken part, so a reader that kept
    // what it had understood so far would be caught. 2147483648 is 2^31, one past the largest
    // signed 32-bit value, and the byte 0xff never occurs in UTF-8.
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"duplicate key", R"({"dark_mode": false, "dark_mode": false})"},
        {"string for a boolean", R"({"dark_mode": "false"})"},
        {"fraction in zstd_level", R"({"zstd_level": 1.5})"},
        {"negative cores", R"({"solver_cores": -2})"},
        {"lower-case variant", R"({"solver_device": "cpu"})"},
        {"comma after the last member", R"({"dark_mode": false,})"},
        {"trailing text", R"({"dark_mode": false} x)"},
        {"not an object", R"([false])"},
        {"zstd level past 32 bits", R"({"zstd_level": 2147483648})"},
        {"not UTF-8", "{\"ranges_folder\": \"\xff\"}"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        ASSERT_TRUE(write_file_atomic(t.path / "config.json", c.text).ok());
        auto loaded = load_settings(env_at(t.path));
        EXPECT_TRUE(loaded.settings.dark_mode) << c.name;
        // The defaults already carry the marker, whereas a file that parses without the key yields
        // false. True here therefore means that defaults were used and no migration followed.
        EXPECT_TRUE(loaded.settings.cores_migrated_to_logical) << c.name;
        EXPECT_FALSE(loaded.migrated) << c.name;
        EXPECT_EQ(read_file(t.path / "config.json").value(), c.text) << c.name;
    }
}

// Covers the looser side of the reader: a variant written as an object with a null value, unknown
// keys even when repeated, null for a folder and an integer for a float. Repeating a known key is
// still an error, as the broken files show.
TEST(SettingsFile, ReaderAcceptsEveryShapeItShould) {
    auto s = parse_settings(R"( {"solver_device": {"Gpu": null}, "unknown": [1, {"x": 2}], "unknown": 3,
        "ranges_folder": null, "ui_scale_base": 2, "zstd_level": -5, "algorithm": "Dcfr"} )",
                            12);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s.value().solver_device, SolverDevice::Gpu);
    EXPECT_EQ(s.value().algorithm, Algorithm::Dcfr);
    EXPECT_EQ(s.value().zstd_level, -5);
    EXPECT_EQ(s.value().ui_scale_base, 2.0f);
    EXPECT_EQ(s.value().solver_cores, 12u);  // a missing key takes the logical count
    // Parsing only reports that the marker is missing; the migration itself happens in
    // load_settings.
    EXPECT_FALSE(s.value().cores_migrated_to_logical);
    auto text = serialize_settings(s.value()).value();
    // Writing normalises the text: the object form of the variant becomes a plain string, and
    // unknown keys are dropped.
    EXPECT_NE(text.find("\"solver_device\": \"Gpu\""), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // What was written must parse back to equal settings, using the same CPU count as the first
    // parse.
    EXPECT_EQ(parse_settings(text, 12).value(), s.value());
}

// A saved count equal to the physical cores (8) becomes the logical count (16), and any other
// number is kept. Either way the marker is set, so a user who later picks 8 keeps it. An empty
// object gets 16 from the parser and then only needs the marker.
TEST(SettingsFile, CoreMigrationRunsOnceAndOnlyReplacesThePhysicalCount) {
    struct Case {
        const char* text;
        uint64_t cores_after;
        bool migrated;
    } cases[] = {
        {R"({"solver_cores": 8})", 16, true},                                     // physical → logical
        {R"({"solver_cores": 3})", 3, true},                                      // other values stay
        {R"({"solver_cores": 8, "cores_migrated_to_logical": true})", 8, false},  // marker: untouched
        {"{}", 16, true},
    };
    for (const auto& c : cases) {
        TempDir t;
        ASSERT_TRUE(write_file_atomic(t.path / "config.json", c.text).ok());
        auto loaded = load_settings(env_at(t.path, 16, 8));
        EXPECT_EQ(loaded.settings.solver_cores, c.cores_after) << c.text;
        EXPECT_EQ(loaded.migrated, c.migrated) << c.text;
        // Reads the file rather than the returned settings, to prove that the migration was saved;
        // otherwise it would run again at the next start.
        auto again = parse_settings(read_file(t.path / "config.json").value(), 16);
        if (c.migrated) {
            ASSERT_TRUE(again.ok());
            EXPECT_TRUE(again.value().cores_migrated_to_logical);
            EXPECT_EQ(again.value().solver_cores, c.cores_after);
        } else {
            // With the marker already present, loading must not rewrite the file, not even to
            // change its formatting.
            EXPECT_EQ(read_file(t.path / "config.json").value(), c.text);
        }
    }
}

// JSON has no way to write NaN or infinity, so the writer has to replace them with a finite number
// or the next start would reject the whole file.
TEST(SettingsFile, NonFiniteScaleIsClampedSoTheFileAlwaysReadsBack) {
    for (float v : {NAN, INFINITY, -INFINITY}) {
        Settings s;
        s.ui_scale_base = v;
        auto text = serialize_settings(s);
        ASSERT_TRUE(text.ok());
        auto back = parse_settings(text.value(), 4);
        ASSERT_TRUE(back.ok()) << text.value();
        EXPECT_TRUE(std::isfinite(back.value().ui_scale_base));
    }
}

TEST(SettingsFile, AFailedWriteKeepsThePreviousFile) {
    TempDir t;
    Settings s = default_settings(4);
    ASSERT_TRUE(save_settings(s, t.path / "config.json").ok());
    auto before = read_file(t.path / "config.json").value();
    s.dark_mode = false;
    // Makes the atomic write fail partway. The old file must survive, which holds only if new
    // content never goes straight over it.
    set_atomic_write_fail_after_for_tests(10);
    EXPECT_FALSE(save_settings(s, t.path / "config.json").ok());
    // Reset before the next save, so that its failure comes from the folder name and not from this
    // hook.
    set_atomic_write_fail_after_for_tests(-1);
    EXPECT_EQ(read_file(t.path / "config.json").value(), before);
    // A path can hold any byte on this platform, but 0xff is not valid UTF-8 and cannot go into
    // the JSON text. The save has to fail without touching the existing file.
    s.ranges_folder = fs::path("bad\xff");
    EXPECT_FALSE(save_settings(s, t.path / "config.json").ok());
    EXPECT_EQ(read_file(t.path / "config.json").value(), before);
}

TEST(SettingsFile, ShippedTemplatesReadBack) {
    // Goes two levels up from the test data folder to reach the project root, so moving the test
    // data breaks this path.
    fs::path dir = fs::path(NORVIK_TEST_DATA).parent_path().parent_path() / "installer" / "assets" / "templates";
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        auto text = read_file(e.path()).value();
        // Only the immediate parent folder decides the parser: betsizes means a bet size profile,
        // gameconfigs a game config, and files in any other folder are read as ranges.
        auto kind = e.path().parent_path().filename() == "betsizes" ? 1
                    : e.path().parent_path().filename() == "gameconfigs" ? 2 : 0;
        const bool parsed = kind == 1 ? parse_profile(text).ok() : kind == 2 ? parse_game_config(text).ok()
                                                                            : parse_range(text).ok();
        EXPECT_TRUE(parsed) << e.path();
        ++files;
    }
    // Without a minimum count, an empty template folder would pass with nothing checked.
    EXPECT_GE(files, 6);
}
