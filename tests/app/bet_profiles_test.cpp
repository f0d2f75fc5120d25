// The profiles library and the Save bet sizing profile window's rules, without a window:
// listing and its once-a-second cache, picking a profile (sizes and rules only, clamped),
// file naming, refused names, a failed write and the file-dialog save.
#include "src/app/solver_app.h"

#include "common/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

fs::path temp_dir(const char* name) {
    fs::path d = fs::temp_directory_path() / fmt::format("norvik_profiles_{}_{}", name, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

struct App {
    std::shared_ptr<FakeFileDialogs> dialogs = std::make_shared<FakeFileDialogs>();
    std::optional<SolverApp> app;
    explicit App(std::optional<fs::path> folder) {
        AppOptions o;
        o.load_settings = [folder] {
            Settings s;
            s.profiles_folder = folder;
            return s;
        };
        o.dialogs = dialogs;
        app.emplace(std::move(o));
    }
};

ui::Instant t0() { return ui::Instant{} + std::chrono::seconds(10); }

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, text).ok());
}

}  // namespace

TEST(BetProfiles, ListingLabelsAndTheOnceASecondCache) {
    fs::path d = temp_dir("list");
    write(d / "srp" / "btn.json", "{}");
    write(d / "A.JSON", "{}");
    write(d / "readme.txt", "");
    auto files = list_profile_files(d);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], fs::path("A.JSON"));
    EXPECT_EQ(files[1], fs::path("srp/btn.json"));
    EXPECT_EQ(profile_entry_label(files[0]), "A");
    EXPECT_EQ(profile_entry_label(files[1]), "btn");
    EXPECT_TRUE(list_profile_files(d / "gone").empty());

    ProfileListingCache cache;
    for (double t : {0.0, 0.2, 0.9}) cache.get(d, t);
    EXPECT_EQ(cache.reads(), 1u);  // an open popup drawn every frame reads once a second
    write(d / "new.json", "{}");
    EXPECT_EQ(cache.get(d, 1.0).size(), 3u);
    EXPECT_EQ(cache.reads(), 2u);
    cache.clear();  // the popup closed: the next opening reads afresh
    cache.get(d, 1.1);
    EXPECT_EQ(cache.reads(), 3u);
    fs::remove_all(d);
}

TEST(BetProfiles, PickingAProfileChangesSizesAndRulesOnlyAndClampsThem) {
    fs::path d = temp_dir("pick");
    BetSizingProfile p;
    p.name = "wide";
    p.flop_bets = {"33", "50"}, p.turn_bets = {"66", "66"}, p.river_bets = {"100", "150"};
    p.raise_pct = 80;  // blank raise pairs take it
    p.turn_donks = "25", p.river_donks = "";
    p.max_raises_per_street = 25, p.auto_all_in_threshold = 30, p.last_raise_is_all_in = false;
    ASSERT_TRUE(save_profile(p, d / "srp" / "wide.json").ok());
    write(d / "broken.json", "{not json");
    App a(d);
    SolverApp& app = *a.app;
    app.tree_config.starting_pot = 1234, app.tree_config.rake_rate = 0.07f;
    const TreeConfig before = app.tree_config;
    app.load_library_profile("srp/wide.json", t0());
    const TreeConfig& c = app.tree_config;
    EXPECT_EQ(app.profile_name, "wide");
    EXPECT_EQ(c.flop_bets, p.flop_bets);
    EXPECT_EQ(c.river_bets, p.river_bets);
    EXPECT_EQ(c.flop_raises, (SizePair{"80", "80"}));
    EXPECT_EQ(c.turn_donks, "25");
    EXPECT_EQ(c.max_raises_per_street, 20u);        // clamped as it enters
    EXPECT_EQ(c.auto_all_in_threshold, 50.0f);      // whatever block is open or closed
    EXPECT_FALSE(c.last_raise_is_all_in);
    EXPECT_EQ(c.starting_pot, before.starting_pot);  // pot, stack and rake stay
    EXPECT_EQ(c.effective_stack, before.effective_stack);
    EXPECT_EQ(c.rake_rate, before.rake_rate);
    EXPECT_EQ(c.rake_cap, before.rake_cap);
    // A file that does not parse says so and changes nothing.
    const TreeConfig after = app.tree_config;
    app.load_library_profile("broken.json", t0());
    EXPECT_EQ(app.tree_config, after);
    EXPECT_EQ(app.profile_name, "wide");
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->kind, StatusKind::Error);
    fs::remove_all(d);
}

TEST(BetProfiles, SaveToLibraryNamesTheFileAndRefusesNamesThatCannotBeFiles) {
    fs::path d = temp_dir("save");
    App a(d);
    SolverApp& app = *a.app;
    app.profile_name = "srp 40/80";
    app.open_save_profile_window();
    EXPECT_TRUE(app.save_profile_open);
    EXPECT_EQ(app.save_profile_name, "srp 40/80");  // "Save…" copies what the picker shows
    struct Refused {
        const char* name;
    } refused[] = {{"srp 40/80"}, {"a\\b"}, {"../x"}, {".hidden"}, {""}, {"   "}, {"  .x"}};
    for (const auto& r : refused) {
        app.save_profile_name = r.name;
        EXPECT_FALSE(app.save_profile_to_library(t0())) << r.name;
        EXPECT_TRUE(app.save_profile_error) << r.name;
    }
    EXPECT_TRUE(fs::is_empty(d));
    EXPECT_EQ(app.profile_name, "srp 40/80");

    app.tree_config.flop_bets = {"25,50", "75"};
    app.save_profile_name = "  3bet pots\tIP ";
    ASSERT_TRUE(app.save_profile_to_library(t0()));
    EXPECT_FALSE(app.save_profile_error);
    fs::path file = d / "3bet_pots\tIP.json";  // only spaces become "_"
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(app.profile_name, "3bet_pots\tIP");
    auto back = load_profile(file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value().name, "3bet pots\tIP");
    EXPECT_EQ(back.value().flop_bets, app.tree_config.flop_bets);

    // A write that fails says so, keeps the active name and leaves no stray file.
    fs::create_directories(d / "taken.json");  // a folder where the file would go
    app.status.reset();
    app.save_profile_name = "taken";
    EXPECT_FALSE(app.save_profile_to_library(t0()));
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->kind, StatusKind::Error);
    EXPECT_NE(app.status->text.find("Couldn't save profile"), std::string::npos) << app.status->text;
    EXPECT_EQ(app.profile_name, "3bet_pots\tIP");
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(d)) ++entries, (void)e;
    EXPECT_EQ(entries, 2u);
    fs::remove_all(d);

    // Without a profiles folder nothing is written and the window stays open with a reason.
    App none(std::nullopt);
    none.app->save_profile_name = "ok";
    EXPECT_FALSE(none.app->save_profile_to_library(t0()));
    EXPECT_TRUE(none.app->save_profile_error);
}

TEST(BetProfiles, SaveToFileTakesThePickedNameAndACancelWritesNothing) {
    fs::path d = temp_dir("file");
    App a(std::nullopt);
    SolverApp& app = *a.app;
    app.save_profile_name = "typed name";
    a.dialogs->answer(std::optional<fs::path>{d / "wide.json"});
    ASSERT_TRUE(app.save_profile_to_file(t0()));
    ASSERT_EQ(a.dialogs->requests().size(), 1u);
    const FileDialogRequest& req = a.dialogs->requests()[0];
    EXPECT_EQ(req.kind, FileDialogKind::Save);
    EXPECT_EQ(req.file_name, "typed_name.json");
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].name, "JSON profile");
    EXPECT_EQ(app.profile_name, "wide");
    EXPECT_EQ(load_profile(d / "wide.json").value().name, "typed name");
    // Cancelled: the window closes and nothing changes.
    app.profile_name = "kept";
    EXPECT_TRUE(app.save_profile_to_file(t0()));
    EXPECT_EQ(app.profile_name, "kept");
    // A failed write keeps the name and says so.
    fs::create_directories(d / "dir.json");
    a.dialogs->answer(std::optional<fs::path>{d / "dir.json"});
    EXPECT_FALSE(app.save_profile_to_file(t0()));
    EXPECT_EQ(app.profile_name, "kept");
    ASSERT_TRUE(app.status);
    EXPECT_EQ(app.status->kind, StatusKind::Error);
    fs::remove_all(d);
}
