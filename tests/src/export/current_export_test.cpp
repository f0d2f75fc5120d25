// Export of the solved spot on screen: the default name and base-name rules, the dialog
// request, and the whole action against a small solved game with a fake dialog.
#include "src/export/current_export.h"

#include "common/fs.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace norvik {
namespace {

namespace fs = std::filesystem;

// The text must be a valid card, because the parse result is unwrapped with no check.
poker_eval::Card card(const char* t) { return poker_eval::parse_card(t).value(); }

TEST(CurrentExport, DefaultNamesAndBaseNames) {
    // Cards keep the order given and everything is lowercased, with the space in the profile
    // turned into an underscore.
    EXPECT_EQ(default_export_name({card("As"), card("Kd"), card("Qh")}, "SRP Default"), "askdqh_srp_default");
    // An empty board becomes "noboard", and the separator stays even when the profile is empty.
    EXPECT_EQ(default_export_name({}, ""), "noboard_");
    // Folders and export suffixes are dropped, repeated ones too, so "a.gz.gz" gives "a". A path
    // that leaves no usable name falls back to "spot".
    struct Case {
        const char* chosen;
        const char* base;
    } cases[] = {{"/exports/MySpot.json.gz", "MySpot"}, {"/exports/MySpot", "MySpot"},
                 {"MySpot.json", "MySpot"},             {"/exports/a.gz.gz", "a"},
                 {"/exports/..", "spot"},               {"/exports/", "spot"}};
    for (const Case& c : cases) EXPECT_EQ(current_export_base_name(c.chosen), c.base) << c.chosen;
}

struct Spot {
    std::optional<gto::Solver> game;
    SolverEvent last;
    TreeConfig config;
    std::array<Range, 2> ranges{};
    std::string profile = "SRP Default";
    std::array<std::optional<poker_eval::Card>, 5> board{};
    std::optional<fs::path> profiles;
    // A null game pointer stands for no solve. The pointer leads into this Spot, so take a new
    // view after changing or resetting the game.
    CurrentExportView view() { return {game ? &*game : nullptr, last, config, ranges, profile, board, profiles}; }
};

TEST(CurrentExport, WritesTheSolvedGameIntoTheChosenFolder) {
    // The process id keeps parallel runs apart. Clearing the folder first stops leftovers from
    // satisfying the file checks below.
    const fs::path dir = fs::temp_directory_path() / fmt::format("norvik-current-export-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    Spot spot;
    spot.game = testing::solve_small_spot(testing::small_solver_input(3));
    SolverEvent::Finished fin;
    fin.iterations = 3;
    spot.last.v = fin;
    // The setup was edited after the solve: the export still describes the solved flop.
    spot.board = {card("2c"), card("3d"), card("4h"), card("Ah"), std::nullopt};
    spot.config.max_iterations = 999;
    spot.profiles = dir;

    FakeFileDialogs dialogs;
    dialogs.answer(std::optional<fs::path>(dir / "MySpot.json.gz"));
    StatusMessage status;
    export_current_solution(spot.view(), dialogs, status);
    // An assert, since the next line indexes the first request.
    ASSERT_EQ(dialogs.requests().size(), 1u);
    const FileDialogRequest& req = dialogs.requests()[0];
    EXPECT_EQ(req.title, "Export solution (name becomes the output folder)");
    EXPECT_TRUE(req.filters.empty());
    // A name taken from the edited board would start with 2c3d4h.
    EXPECT_EQ(req.file_name, "kh7d2c_srp_default");  // the solved game's flop
    EXPECT_EQ(req.start_folder, dir);
    EXPECT_EQ(status.kind, StatusKind::Success) << status.text;
    EXPECT_EQ(status.text, "Exported → " + (dir / "MySpot").string());
    EXPECT_TRUE(fs::is_directory(dir / "MySpot"));
    bool manifest = false;
    // Directory order is unspecified, so the flag gathers a match from any entry.
    for (const auto& e : fs::directory_iterator(dir / "MySpot")) manifest |= e.path().filename().string().find("manifest") != std::string::npos;
    EXPECT_TRUE(manifest);

    // Cancelling changes nothing; without a game the chosen name gets the refusal.
    StatusMessage untouched;
    // The empty optional is the cancel. The game is still present here, so the silence comes from
    // cancelling and not from the refusal.
    dialogs.answer(std::optional<fs::path>());
    export_current_solution(spot.view(), dialogs, untouched);
    EXPECT_TRUE(untouched.text.empty());
    spot.game.reset();
    dialogs.answer(std::optional<fs::path>(dir / "Other"));
    // Reusing the status that held the success shows that the refusal replaces both its kind and
    // text.
    export_current_solution(spot.view(), dialogs, status);
    EXPECT_EQ(status.kind, StatusKind::Error);
    EXPECT_EQ(status.text, "Export failed: No solve to export — run a solve first.");
    // The refusal must come before any output folder is created.
    EXPECT_FALSE(fs::exists(dir / "Other"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace norvik
