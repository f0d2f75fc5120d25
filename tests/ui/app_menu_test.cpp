// The top bar's application menu through the headless harness: "•••" opens and closes it,
// Escape closes it, the update entry follows the update state, and "Open Solution…" with a
// scripted dialog and a fake reader applies the file (or reports why not) after the reader
// thread hands it back.
#include "tests/ui/harness.h"

#include "gto-engine/src/cfr/solver.h"
#include "poker_eval/eval/seven.h"
#include "src/solution_io/engine_tree.h"
#include "src/ui/top_bar.h"
#include "tests/src/solution_io/solution_io_fixtures.h"

#include <gtest/gtest.h>

#include <thread>

using namespace norvik;
using namespace norvik::ui;

namespace {

// Judged from the items recorded in the frame last drawn, so at least one frame must run after an
// input before this answer reflects it.
bool menu_open() { return probe().find("New spot") != nullptr; }

// Clicks only when the menu is closed, because a second click on the dots would close it again.
void open_menu(Harness& h) {
    if (!menu_open()) h.click("•••");
}

// Hovers the drop-down so ImGui opens it, as a person's pointer does.
void hover(Harness& h, const char* label) {
    const ProbeItem* it = probe().find(label);
    // ASSERT leaves only this helper; the calling test carries on after the failure is recorded.
    ASSERT_NE(it, nullptr) << label;
    ImGui::GetIO().MousePos = ImVec2((it->rect[0] + it->rect[2]) / 2, (it->rect[1] + it->rect[3]) / 2);
    // A sub-menu's entries reach the probe only once it is drawn open, so callers may look them up
    // only after these frames.
    h.frames(3);
}

// Turns the small stored fixture into a live solver in two steps: the stored tree becomes an
// engine tree, which is then joined with the board and both combo lists. The checks use EXPECT
// because ASSERT can't be used in a function that returns a value.
gto::Solver fixture_solver() {
    // Static, so the tables are built once and kept for the rest of the run. C++ guarantees a
    // single initialisation even if the first call comes from a reader thread.
    static const poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
    auto s = nrx_test::small_full_deal_solver();
    auto tree = engine_from_stored(s.tree);
    EXPECT_TRUE(tree.ok());
    auto built = gto::from_live(std::move(tree).value(), s.board, s.oop_combos, s.ip_combos, *ev, false, 0, true);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return std::move(built).value();
}

// Runs frames until the reader thread's result has been applied.
void wait_open(Harness& h) {
    // At most 500 rounds of 5 ms, so a stuck reader fails the assertion after roughly 2.5 seconds
    // instead of hanging the run. The sleep gives the reader time, and the frame lets the app take
    // its result.
    for (int i = 0; i < 500 && h.app.solution_opening(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.frame();
    }
    ASSERT_FALSE(h.app.solution_opening());
}

}  // namespace

TEST(AppMenu, DotsOpenAndCloseEscapeClosesAndAClickInsideKeepsItOpen) {
    Harness h;
    h.frames(3);
    EXPECT_FALSE(menu_open());
    h.click("•••");
    EXPECT_TRUE(menu_open());
    h.click("•••");
    EXPECT_FALSE(menu_open());
    h.click("•••");
    ASSERT_TRUE(menu_open());
    // Between entries (the separator under "New spot"): nothing happens, the menu stays.
    const ProbeItem* n = probe().find("New spot");
    // Aims 4 pixels below the entry's bottom edge, at its horizontal centre.
    h.click_at((n->rect[0] + n->rect[2]) / 2, n->rect[3] + 4);
    EXPECT_TRUE(menu_open());
    // A new ImGui context has no key map, so the test supplies one before pressing index 256.
    ImGui::GetIO().KeyMap[ImGuiKey_Escape] = 256;  // GLFW's code, as the back end maps it
    h.key(256, false);
    EXPECT_FALSE(menu_open());
    // A click elsewhere closes it too.
    h.click("•••");
    ASSERT_TRUE(menu_open());
    h.click_at(700, 500);
    EXPECT_FALSE(menu_open());
}

TEST(AppMenu, NewSpotClearsTheBoardAndKeepsTheSpot) {
    Harness h;
    h.app.board = {poker_eval::Card(51), poker_eval::Card(47), poker_eval::Card(0), std::nullopt, std::nullopt};
    // 2500 differs from the default pot of 1800, so a reset of the tree settings would show in the
    // check below.
    h.app.tree_config.starting_pot = 2500;
    h.app.board_picker_open = true;
    h.frames(2);
    h.app.board_picker_open = true;
    open_menu(h);
    h.click("New spot");
    EXPECT_FALSE(menu_open());
    EXPECT_FALSE(h.app.board[0]);
    EXPECT_FALSE(h.app.board_picker_open);
    EXPECT_EQ(h.app.tree_config.starting_pot, 2500);
    EXPECT_TRUE(h.app.last_event.is<SolverEvent::Idle>());
}

TEST(AppMenu, UpdateEntryLabelsFollowTheState) {
    struct Case {
        UpdateState::Kind kind;
        const char* text;
        const char* label;
    } cases[] = {
        {UpdateState::Kind::Idle, "", "Check for updates"},
        {UpdateState::Kind::Checking, "", "Checking for updates…"},
        {UpdateState::Kind::UpToDate, "", "Check for updates  ✓ up to date"},
        {UpdateState::Kind::Available, "0.9.47", "Download & install update (v0.9.47)"},
        {UpdateState::Kind::Failed, "timeout", "Check for updates"},
        {UpdateState::Kind::Downloading, "", "Downloading update…"},
        {UpdateState::Kind::Installing, "", "Installing update…"},
    };
    Harness h;
    h.frames(2);
    open_menu(h);
    // The menu stays open for the whole loop; one frame per state is enough to redraw the entry
    // under its new label.
    for (const auto& c : cases) {
        h.app.update_state = UpdateState{c.kind, c.text};
        h.frame();
        const ProbeItem* it = probe().find(c.label);
        ASSERT_NE(it, nullptr) << c.label;
        EXPECT_FALSE(it->enabled);  // the update itself comes later
        EXPECT_FALSE(it->hover.empty());
        // The label is also asked of update_entry directly, which ties the drawn text to that
        // function.
        EXPECT_EQ(update_entry(UpdateState{c.kind, c.text}).label, c.label);
        // The Available state also shows the top-bar notice.
        EXPECT_EQ(probe().find("↑ Update 0.9.47") != nullptr, c.kind == UpdateState::Kind::Available);
    }
    // Asked directly, the entry is disabled during a check and enabled after a failure, while the
    // drawn entry above is disabled in both states.
    EXPECT_FALSE(update_entry(UpdateState{UpdateState::Kind::Checking, ""}).enabled);
    EXPECT_TRUE(update_entry(UpdateState{UpdateState::Kind::Failed, ""}).enabled);
}

TEST(AppMenu, SolutionEntriesWithoutAGame) {
    Harness h;
    h.frames(2);
    open_menu(h);
    hover(h, "Solution");
    const ProbeItem* save = probe().find("Save Solution as .nrx…");
    const ProbeItem* exp = probe().find("Export solution…");
    ASSERT_NE(save, nullptr);
    ASSERT_NE(exp, nullptr);
    EXPECT_FALSE(save->enabled);
    // Both entries are disabled without a game, but only the export explains why on hover.
    EXPECT_EQ(save->hover, "");
    EXPECT_FALSE(exp->enabled);
    EXPECT_EQ(exp->hover, "Solve a spot first — there's nothing to export yet.");
    EXPECT_TRUE(probe().find("Range")->enabled);
    EXPECT_TRUE(probe().find("Bet sizing")->enabled);
    // Batch export needs no solved game: it switches to the Library tab and closes the menu.
    h.click("Batch export solutions…");
    EXPECT_EQ(h.app.tab, TopTab::Library);
    EXPECT_FALSE(menu_open());
}

TEST(AppMenu, OpenSolutionAppliesTheFileOrSaysWhyNot) {
    struct Case {
        const char* name;
        bool fail;
        const char* oop;
        const char* status;  // empty: no status
        norvik::StatusKind kind;
    } cases[] = {
        {"reader error", true, "", "Couldn't open solution: read header: missing magic", norvik::StatusKind::Error},
        {"broken OOP text", false, "AKx", "Solution loaded, but its saved range text didn't parse — ranges left as-is.",
         norvik::StatusKind::Warning},
        {"good file", false, "AA,KK", "", norvik::StatusKind::Success},
    };
    // Each pass builds its own harness and dialogs, so no status, game or range carries over from
    // the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialogs = std::make_shared<FakeFileDialogs>();
        dialogs->answer(std::optional<std::filesystem::path>{"/tmp/spot.nrx"});
        AppOptions o = Harness::options();
        o.dialogs = dialogs;
        // The reader runs on another thread and captures by reference. c refers to an element of
        // cases, which is declared outside the loop and so outlives each pass.
        o.solution_reader = [&](const std::filesystem::path&) -> Result<OpenedSolution> {
            // The app puts "Couldn't open solution: " in front of this text, which gives the
            // status expected in the first case.
            if (c.fail) return err_text("read header: missing magic");
            // Only the two range texts are replaced. The 300 iterations, profile name and flop
            // bets checked below come from the fixtures.
            SolutionMeta m = nrx_test::small_meta();
            m.oop_range = c.oop;
            m.ip_range = "QQ";
            return OpenedSolution{fixture_solver(), m};
        };
        Harness h(std::move(o));
        // One weight for each of the 52 × 51 / 2 = 1326 two-card combos. The uniform 0.25 makes an
        // untouched range easy to recognise later.
        std::vector<float> old_oop(1326, 0.25f);
        h.app.oop_range = old_oop;
        h.frames(2);
        open_menu(h);
        hover(h, "Solution");
        // Capture starts before the click and ends after the wait, so log lines written by the
        // reader thread and by the frame that applies its result are both caught.
        testing::internal::CaptureStderr();
        h.click("Open Solution…");
        EXPECT_FALSE(menu_open());
        ASSERT_EQ(dialogs->requests().size(), 1u);
        EXPECT_EQ(dialogs->requests()[0].title, "Open Solution");
        EXPECT_EQ(dialogs->requests()[0].filters, (std::vector<FileFilter>{{"NORVIK Solution", {"nrx"}}}));
        wait_open(h);
        std::string err = testing::internal::GetCapturedStderr();
        if (*c.status) {
            ASSERT_TRUE(h.app.status) << err;
            EXPECT_EQ(h.app.status->text, c.status);
            EXPECT_EQ(h.app.status->kind, c.kind);
        } else {
            EXPECT_FALSE(h.app.status) << h.app.status->text;
        }
        // A failed read leaves the app without a game or board, so the checks for a loaded file
        // are skipped.
        if (c.fail) {
            EXPECT_FALSE(h.app.game);
            EXPECT_FALSE(h.app.board[0]);
            continue;
        }
        // Both remaining cases load the game: a range text that doesn't parse costs only that
        // range, not the solution.
        ASSERT_TRUE(h.app.game);
        EXPECT_GT(h.app.game->action_values.row_count(), 0u);  // EVs recomputed on the thread
        EXPECT_NE(err.find("[solution-io] Recomputed EVs from loaded strategy in "), std::string::npos) << err;
        EXPECT_NE(err.find("[solution-io] Loaded /tmp/spot.nrx (300 iters)"), std::string::npos) << err;
        EXPECT_EQ(h.app.board[0], poker_eval::Card(51));
        EXPECT_EQ(h.app.board[1], poker_eval::Card(47));
        EXPECT_EQ(h.app.board[2], poker_eval::Card(0));
        EXPECT_FALSE(h.app.board[3]);
        const auto* fin = h.app.last_event.get<SolverEvent::Finished>();
        ASSERT_NE(fin, nullptr);
        EXPECT_EQ(fin->iterations, 300u);
        EXPECT_FLOAT_EQ(fin->exploit, 0.25f);
        // The result was loaded rather than solved here, so no backend is named.
        EXPECT_EQ(fin->backend.kind, SolveBackend::Kind::Unset);
        // The bytes C3 A9 are é in UTF-8, so the name must survive loading byte for byte.
        EXPECT_EQ(h.app.profile_name, "profil \xC3\xA9");
        EXPECT_EQ(h.app.tree_config.flop_bets[0], "33,75");
        // Cards are numbered four to a rank, starting with the deuces at 0: 43 / 4 and 42 / 4 both
        // give 10, the queens, and 51 / 4 gives 12, the aces. The IP range is applied even when
        // the OOP text is broken.
        EXPECT_EQ(h.app.ip_range[size_t(poker_eval::combo_index(43, 42))], 1.0f);  // QQ
        if (std::string(c.oop) == "AKx") EXPECT_EQ(h.app.oop_range, old_oop);
        else EXPECT_EQ(h.app.oop_range[size_t(poker_eval::combo_index(51, 50))], 1.0f);
    }
}

TEST(AppMenu, ALateReadResultIsDroppedAfterNewSpot) {
    auto dialogs = std::make_shared<FakeFileDialogs>();
    dialogs->answer(std::optional<std::filesystem::path>{"/tmp/late.nrx"});
    // Holds the reader back until the test lets it go, so the result is sure to arrive after the
    // new spot.
    std::atomic<bool> release{false};
    AppOptions o = Harness::options();
    o.dialogs = dialogs;
    o.solution_reader = [&](const std::filesystem::path&) -> Result<OpenedSolution> {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return err_text("late");
    };
    Harness h(std::move(o));
    h.frames(2);
    h.app.open_solution(h.now);
    ASSERT_TRUE(h.app.solution_opening());
    // The pending read is given up at once, although the reader thread is still waiting in its
    // loop.
    h.app.new_spot();
    EXPECT_FALSE(h.app.solution_opening());
    release = true;
    // The reader polls every millisecond, so 50 ms gives it time to return; the frames after it
    // give the app its chance to pick up the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.frames(3);
    EXPECT_FALSE(h.app.status);  // the stale failure never reaches the toast
}

TEST(AppMenu, CtrlEThenCtrlSInOneFrameWithAGameAsksWhereToExportAndSave) {
    // No answer is queued, so both dialogs behave as cancelled.
    auto dialogs = std::make_shared<FakeFileDialogs>();
    AppOptions o = Harness::options();
    o.dialogs = dialogs;
    Harness h(std::move(o));
    h.app.game = fixture_solver();
    h.app.board = {poker_eval::Card(51), poker_eval::Card(47), poker_eval::Card(0), std::nullopt, std::nullopt};
    h.frames(2);
    // Both keys go down in the same frame, so the order of the two requests comes from the app and
    // not from the order of the presses.
    h.keys({'E', 'S'}, true);
    ASSERT_EQ(dialogs->requests().size(), 2u);  // the export, then the save
    EXPECT_EQ(dialogs->requests()[0].title, "Export solution (name becomes the output folder)");
    EXPECT_EQ(dialogs->requests()[1].kind, FileDialogKind::Save);
    // The suggested name spells the board: 51 is As, 47 is Ks and 0 is 2c.
    EXPECT_EQ(dialogs->requests()[1].file_name, "AsKs2c.nrx");
    EXPECT_FALSE(h.app.status);  // the dialog was cancelled: nothing changes
}
