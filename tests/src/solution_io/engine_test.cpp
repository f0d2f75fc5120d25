// "Save Solution as .nrx…": the stored record, the suggested name, the dialog request and
// the outcomes, on a small solved spot.
#include "src/solution_io/save_action.h"

#include "src/solution_io/rebuild.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

gto::Solver small_solved_game() {
    return norvik::testing::solve_small_spot(norvik::testing::small_solver_input(3, "AA,KK,AKs", "QQ,JJ,AQs"));
}

struct Fixture {
    std::optional<gto::Solver> solved;
    SolverEvent last;
    TreeConfig config;
    std::array<Range, 2> ranges;
    std::string profile;
    std::array<std::optional<poker_eval::Card>, 3> slots;
    SaveSolutionView view() const { return {solved ? &*solved : nullptr, last, config, ranges, profile, slots}; }
};

}  // namespace

TEST(SaveSolution, RecordNameAndRequest) {
    Fixture f;
    f.ranges[0] = parse_range("AA").value();
    f.ranges[1] = parse_range("KK").value();
    f.slots = {poker_eval::parse_card("Kh").value(), poker_eval::parse_card("7d").value(), poker_eval::parse_card("2c").value()};
    EXPECT_EQ(suggested_solution_name(f.slots), "Kh7d2c.nrx");
    auto req = save_solution_request(f.view());
    EXPECT_EQ(req.title, "Save Solution as .nrx");
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].name, "NORVIK Solution");
    EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"nrx"});
    EXPECT_FALSE(req.start_folder.has_value());
    f.slots[1].reset();
    EXPECT_EQ(suggested_solution_name(f.slots), "solution.nrx");

    // Iterations and exploitability come only from a Finished event.
    f.last = SolverEvent{SolverEvent::Progress{SolveBackend::cpu(), 7, 10, 1.5f, 5}};
    auto m = solution_meta_for_save(f.view());
    EXPECT_EQ(m.iterations, 0u);
    EXPECT_TRUE(std::isnan(m.exploitability));
    EXPECT_EQ(m.profile_name, "");
    EXPECT_EQ(m.oop_range, "AA");
    f.last = SolverEvent{SolverEvent::Finished{SolveBackend::cpu(), 0, 0.25f, 120, 3.0f, false}};
    m = solution_meta_for_save(f.view());
    EXPECT_EQ(m.iterations, 120u);
    EXPECT_EQ(m.exploitability, 0.25f);
}

TEST(SaveSolution, OutcomesOfTheAction) {
    auto dir = fs::temp_directory_path() / fmt::format("norvik-save-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    Fixture f;
    StatusMessage status;
    FakeFileDialogs dialogs;
    // Without a solved game nothing happens: no dialog, no status.
    save_solution_as(f.view(), dialogs, status);
    EXPECT_TRUE(dialogs.requests().empty());
    EXPECT_EQ(status.text, "");

    f.solved = small_solved_game();
    f.last = SolverEvent{SolverEvent::Finished{SolveBackend::cpu(), 0, 0.5f, 3, 1.0f, false}};
    // Cancel: nothing shown.
    dialogs.answer(std::optional<fs::path>{});
    save_solution_as(f.view(), dialogs, status);
    EXPECT_EQ(status.text, "");
    // Success: the file opens again with the record's counters.
    auto path = dir / "spot.nrx";
    dialogs.answer(std::optional<fs::path>{path});
    save_solution_as(f.view(), dialogs, status);
    EXPECT_EQ(status.text, "Saved " + path.string());
    EXPECT_EQ(status.kind, StatusKind::Success);
    auto opened = read_solution_file(path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->meta.iterations, 3u);
    // A place no file can be created (its "folder" is a file): the writer's message.
    { std::ofstream(dir / "plain-file") << "x"; }
    dialogs.answer(std::optional<fs::path>{dir / "plain-file" / "x.nrx"});
    save_solution_as(f.view(), dialogs, status);
    EXPECT_EQ(status.kind, StatusKind::Error);
    EXPECT_EQ(status.text.rfind("Save failed: ", 0), 0u) << status.text;
    fs::remove_all(dir);
}
