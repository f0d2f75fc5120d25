// The strategy browser in the window, over a small spot solved here: NEXT rows step into
// the tree and the view is the engine's for that line; a turn card re-navigates and
// rebuilds the cache; the tree explorer and the game tree move the browser; pinning fills
// the inspector; editing the setup after the solve changes nothing that is shown.
#include "tests/ui/harness.h"
#include "src/app/browser.h"
#include "src/ui/widgets/format.h"
#include "src/solution_io/rebuild.h"
#include "src/solution_io/reader.h"
#include "common/fs.h"
#include "tests/src/solve/solve_fixtures.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace norvik::ui {
namespace {

SolverInput spot() {
    auto in = norvik::testing::small_solver_input(30);
    in.config.last_raise_is_all_in = false;  // no raise at all: a smaller tree
    return in;
}

// A harness wide enough for both columns of the strategy view.
void wide() { ImGui::GetIO().DisplaySize = ImVec2(1900, 1300); }

void load_solved(Harness& h) {
    wide();
    h.app.node_view_wait = std::chrono::minutes(1);  // every view within its frame
    auto in = spot();
    h.app.tree_config = in.config.clone();
    for (size_t i = 0; i < 3; ++i) h.app.board[i] = in.flop[i];
    TreeConfig config = in.config.clone();
    h.app.game.hold(norvik::testing::solve_small_spot(std::move(in)), config);
    h.app.renavigate = true;
    h.frames(2);
}

template <typename F>
bool frames_until(Harness& h, F&& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

gto::NodeView engine_view(const SolverApp& app) {
    gto::NavBoard nav{};
    for (size_t i = 0; i < 5; ++i) nav[i] = app.board[i];
    gto::CardSwaps swaps;
    auto path = node_line(app.browse_config(), app.browsed_line);
    auto w = gto::navigate(*app.game, path, nav, swaps);
    EXPECT_TRUE(w.ok());
    return gto::build_node_view(w.value(), line_figures(app.browse_config(), path).pot);
}

void expect_engine_view(const SolverApp& app, const std::string& what) {
    ASSERT_TRUE(app.current_node) << what;
    gto::NodeView want = engine_view(app);
    EXPECT_EQ(app.current_node->strategy, want.strategy) << what;
    EXPECT_EQ(app.current_node->combo_evs, want.combo_evs) << what;
    EXPECT_EQ(app.current_node->combo_action_evs, want.combo_action_evs) << what;
    EXPECT_EQ(app.current_node->combo_equity, want.combo_equity) << what;
}

std::string step(const gto::ActionEdge& e) { return format_line_step(e, true); }

TEST(StrategyView, ClickingANextRowStepsIntoItAndTheViewIsTheEngines) {
    Harness h;
    load_solved(h);
    ASSERT_TRUE(h.app.current_node);
    EXPECT_NE(probe().find("grid AA"), nullptr);
    auto root = *h.app.current_node;
    ASSERT_GE(root.actions.size(), 2u);
    expect_engine_view(h.app, "root");
    for (size_t a = 0; a < root.actions.size(); ++a) {
        std::string label = "next: " + step(root.actions[a].first);
        h.click(label.c_str());
        ASSERT_EQ(h.app.browsed_line.size(), 1u) << label;
        EXPECT_EQ(h.app.browsed_line[0], root.actions[a].first) << label;
        ASSERT_TRUE(h.app.current_node) << label;
        EXPECT_NE(h.app.current_node->strategy, root.strategy) << label;  // the grid changed
        EXPECT_NE(h.app.current_node->player, root.player) << label;
        expect_engine_view(h.app, label);
        EXPECT_NE(probe().find("step 0"), nullptr) << label;  // the line card shows the step
        h.click("Reset");
        EXPECT_TRUE(h.app.browsed_line.empty()) << label;
    }
}

// Check, check ends the flop: the line card says Turn; picking a turn card in the board
// picker re-navigates to the turn node and the frequency cache is built again.
TEST(StrategyView, PickingATurnCardRenavigatesAndRebuildsTheCache) {
    Harness h;
    load_solved(h);
    h.click("Game tree");
    ASSERT_TRUE(frames_until(h, [&] { return h.app.line_frequencies.has_value(); }));
    size_t flop_entries = h.app.line_frequencies->size();
    for (int i = 0; i < 2; ++i) {
        auto v = *h.app.current_node;
        ASSERT_EQ(v.actions[0].first.kind.tag, gto::ActionKind::Check);
        h.click(("next: " + step(v.actions[0].first)).c_str());
    }
    ASSERT_EQ(h.app.browsed_line.size(), 2u);
    EXPECT_EQ(line_figures(h.app.browse_config(), h.app.browsed_line).street, 1);
    EXPECT_FALSE(h.app.current_node && !h.app.current_node->combos.empty());  // no turn card yet
    auto turns = gto::navigate_runout(*h.app.game, h.app.browsed_line, {}, 3);
    ASSERT_FALSE(turns.empty());
    uint64_t gen = h.app.line_frequency_generation;
    h.click("slot 4");
    ASSERT_TRUE(h.app.board_picker_open);
    h.click(poker_eval::card_text(turns[0]).c_str());
    ASSERT_EQ(h.app.board[3], turns[0]);
    ASSERT_TRUE(h.app.current_node);
    EXPECT_EQ(h.app.current_node->player, gto::Player::Oop);
    expect_engine_view(h.app, "turn");
    EXPECT_FALSE(h.app.current_node->strategy.empty());
    ASSERT_TRUE(frames_until(h, [&] { return h.app.line_frequencies.has_value(); }));
    EXPECT_GT(h.app.line_frequency_generation, gen);
    EXPECT_GT(h.app.line_frequencies->size(), flop_entries);  // the turn's nodes now too
    EXPECT_TRUE(h.app.line_frequencies->contains(h.app.browsed_line));
}

// A TREE EXPLORER row shows the node where its action is taken, with the action focused;
// its arrow expands it; the ACTION FREQUENCIES row of that action is highlighted.
TEST(StrategyView, ATreeExplorerClickSetsTheLineTheFocusAndTheToggles) {
    Harness h;
    load_solved(h);
    ASSERT_TRUE(frames_until(h, [&] { return h.app.line_frequencies && !h.app.line_frequencies->empty(); }));
    h.frames(2);
    const TreeConfig& c = h.app.browse_config();
    auto root = generated_actions(initial_line_state(c), c);
    ASSERT_EQ(root[0].kind.tag, gto::ActionKind::Check);
    std::string check = step(root[0]);
    // The row carries its frequency from the cache.
    const ProbeItem* row = probe().find("explorer: " + check);
    ASSERT_NE(row, nullptr);
    auto mix = gto::compute_action_mix(*h.app.current_node);
    EXPECT_EQ(row->hover, fmt::format("{} ({:.1f}%)", check, mix[0] * 100.0));
    h.click(("explorer ▶ " + check).c_str());
    EXPECT_TRUE(h.app.explorer_expanded.contains(BrowseLine{root[0]}));
    auto second = generated_actions(apply_action(initial_line_state(c), root[0].kind.tag, 0), c);
    ASSERT_GE(second.size(), 2u);
    std::string ip_bet = check + " / " + step(second[1]);
    h.click(("explorer: " + ip_bet).c_str());
    EXPECT_EQ(h.app.browsed_line, BrowseLine{root[0]});  // the node where IP bets
    EXPECT_EQ(h.app.focused_action, second[1]);
    ASSERT_TRUE(h.app.current_node);
    EXPECT_EQ(h.app.current_node->player, gto::Player::Ip);
    h.frames(1);
    // The IP bet is the focused row in ACTION FREQUENCIES and in the explorer.
    auto node_bet = h.app.current_node->actions[1].first;
    EXPECT_NE(probe().find("freq: Bet " + format_amount(node_bet.amount, true) + " (focused)"), nullptr);
    // Collapsing again.
    h.click(("explorer ▼ " + check).c_str());
    EXPECT_FALSE(h.app.explorer_expanded.contains(BrowseLine{root[0]}));
    // The focus toggles on its row: a click on the highlighted row clears it, another
    // click sets it again.
    std::string bet_row = "freq: Bet " + format_amount(node_bet.amount, true);
    h.click((bet_row + " (focused)").c_str());
    EXPECT_FALSE(h.app.focused_action);
    h.click(bet_row.c_str());
    EXPECT_EQ(h.app.focused_action, node_bet);
}

// The game-tree panel: root rows start collapsed; a row's label shows the node after it,
// leaving the focus alone; the arrow flips the expansion.
TEST(StrategyView, TheGameTreeRowsNavigateAndToggle) {
    Harness h;
    load_solved(h);
    h.click("Game tree");
    EXPECT_TRUE(h.app.show_game_tree);
    ASSERT_TRUE(frames_until(h, [&] { return h.app.line_frequencies.has_value(); }));
    h.frames(1);
    const TreeConfig& c = h.app.browse_config();
    auto root = generated_actions(initial_line_state(c), c);
    std::string check = step(root[0]);
    ASSERT_NE(probe().find("tree ▶ " + check), nullptr);
    auto second = generated_actions(apply_action(initial_line_state(c), root[0].kind.tag, 0), c);
    EXPECT_EQ(probe().find("tree: " + check + " / " + step(second[0])), nullptr);  // collapsed
    h.click(("tree ▶ " + check).c_str());
    EXPECT_TRUE(h.app.game_tree_toggled.contains(BrowseLine{root[0]}));
    // Deeper rows start expanded: check, check opens the whole turn below it, which pushes
    // the IP bet out of view until it is collapsed.
    std::string cc = check + " / " + step(second[0]), cb = check + " / " + step(second[1]);
    ASSERT_NE(probe().find("tree ▼ " + cc), nullptr);
    h.click(("tree ▼ " + cc).c_str());
    EXPECT_TRUE(h.app.game_tree_toggled.contains(BrowseLine{root[0], second[0]}));
    ASSERT_NE(probe().find("tree ▶ " + cc), nullptr);
    ASSERT_NE(probe().find("tree: " + cb), nullptr);
    h.app.focused_action = root[1];
    h.click(("tree: " + cb).c_str());
    EXPECT_EQ(h.app.browsed_line, (BrowseLine{root[0], second[1]}));
    EXPECT_EQ(h.app.focused_action, root[1]);
    expect_engine_view(h.app, "after the game-tree click");
    h.click("Grid");
    EXPECT_FALSE(h.app.show_game_tree);
}

TEST(StrategyView, ModesSwitchAndPinningAClassFillsTheInspector) {
    Harness h;
    load_solved(h);
    struct Case { const char* label; GridMode mode; };
    for (Case k : {Case{"EV", GridMode::Ev}, Case{"Equity", GridMode::Equity}, Case{"Played %", GridMode::Played},
                   Case{"Strategy", GridMode::Strategy}}) {
        h.click(k.label);
        EXPECT_EQ(h.app.browser.mode, k.mode) << k.label;
    }
    EXPECT_EQ(probe().find("inspector: AA"), nullptr);
    h.click("grid AA");
    EXPECT_EQ(h.app.browser.pinned, (std::pair{0, 0}));
    h.frames(1);
    EXPECT_NE(probe().find("inspector: AA"), nullptr);
    EXPECT_NE(probe().find("× Unpin"), nullptr);
    EXPECT_NE(probe().find("WT"), nullptr);  // the Numbers table's header
    h.click("table: Strategy");
    EXPECT_EQ(h.app.browser.table, HandTableMode::Strategy);
    h.click("× Unpin");
    EXPECT_FALSE(h.app.browser.pinned);
    h.click("grid AA");
    h.click("grid AA");
    EXPECT_FALSE(h.app.browser.pinned);
}

// The solution is shown with its own configuration: editing the setup's pot, stack and a
// bet size after the solve changes neither the line card, the stacks, SPR nor the
// explorer's rows, and navigation does not fall back.
TEST(StrategyView, EditingTheSetupAfterASolveChangesNothingShown) {
    Harness h;
    load_solved(h);
    ASSERT_TRUE(frames_until(h, [&] { return h.app.line_frequencies && !h.app.line_frequencies->empty(); }));
    auto first = *h.app.current_node;
    h.click(("next: " + step(first.actions[1].first)).c_str());
    ASSERT_EQ(h.app.browsed_line.size(), 1u);
    const TreeConfig& c = h.app.browse_config();
    std::string check = step(generated_actions(initial_line_state(c), c)[0]);
    h.click(("explorer ▶ " + check).c_str());
    h.frames(1);
    auto shown = [] {
        std::vector<std::string> out;
        for (const auto& it : probe().items())
            if (it.label.starts_with("Pot now") || it.label.starts_with("To call") || it.label.starts_with("SPR") ||
                it.label.starts_with("stack ") || it.label.starts_with("explorer") || it.label.starts_with("next: "))
                out.push_back(it.label + "|" + it.hover);
        return out;
    };
    auto before = shown();
    auto view = h.app.current_node->strategy;
    ASSERT_GT(before.size(), 8u);
    h.app.tree_config.starting_pot = 3000;
    h.app.tree_config.effective_stack = 20000;
    h.app.tree_config.flop_bets = {"33,75", "33,75"};
    h.app.renavigate = true;
    h.frames(3);
    EXPECT_EQ(shown(), before);
    ASSERT_TRUE(h.app.current_node);
    EXPECT_EQ(h.app.current_node->strategy, view);
    EXPECT_TRUE(h.app.line_frequencies.has_value());  // the cache is still the game's
}

// Saving after the setup was edited stores the configuration the game was solved with, so
// the file's tree and its description agree.
TEST(StrategyView, SavingAfterTheSetupWasEditedStoresTheSolvedConfiguration) {
    auto dialogs = std::make_shared<FakeFileDialogs>();
    auto path = std::filesystem::temp_directory_path() / ("norvik-browse-save-" + std::to_string(getpid()) + ".nrx");
    dialogs->answer(std::optional<std::filesystem::path>{path});
    AppOptions o = Harness::options();
    o.dialogs = dialogs;
    Harness h(std::move(o));
    load_solved(h);
    SolverEvent::Finished fin;
    fin.iterations = 30;
    h.app.last_event.v = fin;
    TreeConfig solved = h.app.browse_config();
    h.app.tree_config.starting_pot = 3000;
    h.app.tree_config.flop_bets = {"33,75", "33,75"};
    h.app.save_solution(h.now);
    auto back = read_solution_file(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value().meta.config.starting_pot, solved.starting_pot);
    EXPECT_EQ(back.value().meta.config.flop_bets, solved.flop_bets);
}

// The export's manifest text (its metadata names pot, rake and ranges).
std::string manifest_text(const std::filesystem::path& folder) {
    auto body = read_file(folder / "manifest.json.zst");
    EXPECT_TRUE(body.ok());
    if (!body.ok()) return {};
    auto text = zstd_decompress_all(std::span(reinterpret_cast<const uint8_t*>(body.value().data()), body.value().size()));
    EXPECT_TRUE(text.ok());
    return text.ok() ? std::string(text.value().begin(), text.value().end()) : std::string();
}

struct SaveAndExport {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("norvik-held-save-" + std::to_string(getpid()));
    std::shared_ptr<FakeFileDialogs> dialogs = std::make_shared<FakeFileDialogs>();
    SaveAndExport() {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~SaveAndExport() { std::filesystem::remove_all(dir); }
    AppOptions options() {
        AppOptions o = Harness::options();
        o.dialogs = dialogs;
        return o;
    }
    // Saves and exports the held solution; the file read back and the manifest's text.
    std::pair<SolutionMeta, std::string> run(SolverApp& app, ui::Instant now) {
        dialogs->answer(std::optional<std::filesystem::path>{dir / "s.nrx"});
        dialogs->answer(std::optional<std::filesystem::path>{dir / "spot"});
        app.save_solution(now);
        app.export_solution(now);
        auto back = read_solution_file(dir / "s.nrx");
        EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error());
        return {back.ok() ? back.value().meta : SolutionMeta{}, manifest_text(dir / "spot")};
    }
};

std::string json_field(const char* key, const std::string& text) { return fmt::format("\"{}\":\"{}\"", key, text); }

// A solve started in the window: the ranges edited after it never reach the saved file or
// the export, which carry the ranges the game was solved with.
TEST(StrategyView, SaveAndExportCarryTheRangesTheGameWasSolvedWith) {
    SaveAndExport files;
    Harness h(files.options());
    SolverInput in = spot();
    in.config.max_iterations = 3;
    const std::array<Range, 2> solved{in.oop_range, in.ip_range};
    ASSERT_TRUE(h.app.start_solve(in).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!h.app.game.has_value() && std::chrono::steady_clock::now() < deadline) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(h.app.game.has_value());
    const Range edited = parse_range("22").value();
    h.app.oop_range.assign(edited.begin(), edited.end());
    h.app.ip_range.assign(edited.begin(), edited.end());
    auto [meta, manifest] = files.run(h.app, h.now);
    EXPECT_EQ(meta.oop_range, format_range(solved[0]));
    EXPECT_EQ(meta.ip_range, format_range(solved[1]));
    EXPECT_NE(manifest.find(json_field("oop_range", format_range(solved[0]))), std::string::npos);
    EXPECT_NE(manifest.find(json_field("ip_range", format_range(solved[1]))), std::string::npos);
    // Without a held game the setup's ranges are the ones a solution would carry.
    h.app.new_spot();
    ASSERT_FALSE(h.app.game.has_value());
    EXPECT_TRUE(h.app.solution_ranges()[0] == edited);
}

// An opened solution whose stored configuration lies outside the setup's ranges (a job's
// rake of 0.3) is shown clamped, but saved and exported with its stored values and ranges;
// a range text that does not parse is saved as the game's own hands.
TEST(StrategyView, AnOpenedSolutionIsSavedWithItsStoredConfigurationAndRanges) {
    SaveAndExport files;
    Harness h(files.options());
    SolverInput in = spot();
    OpenedSolution o{norvik::testing::solve_small_spot(in), SolutionMeta{}};
    o.meta.config = in.config.clone();
    o.meta.config.rake_rate = 0.3f;
    o.meta.config.max_iterations = 5;
    o.meta.oop_range = "AA,KK";
    o.meta.ip_range = "not a range";
    h.app.apply_opened_solution(SolutionOpenResult{h.app.open_generation, "x.nrx", std::move(o), ""}, h.now);
    ASSERT_TRUE(h.app.game.has_value());
    EXPECT_EQ(h.app.tree_config.rake_rate, 0.1f);  // the setup shows it clamped
    h.app.tree_config.rake_rate = 0.02f;
    const Range edited = parse_range("22").value();
    h.app.oop_range.assign(edited.begin(), edited.end());
    auto [meta, manifest] = files.run(h.app, h.now);
    EXPECT_EQ(meta.config.rake_rate, 0.3f);
    EXPECT_EQ(meta.config.max_iterations, 5u);
    EXPECT_EQ(meta.oop_range, format_range(parse_range("AA,KK").value()));
    // The IP hands the game holds: the solved range without the combos the flop blocks.
    Range ip = in.ip_range;
    for (size_t c = 0; c < Range::size(); ++c) {
        auto [a, b] = poker_eval::combo_cards(poker_eval::Combo(c));
        for (auto f : in.flop)
            if (a == f || b == f) ip[c] = 0.0f;
    }
    EXPECT_EQ(meta.ip_range, format_range(ip));
    EXPECT_NE(manifest.find(fmt::format("\"rake_rate\":{}", double(0.3f))), std::string::npos) << manifest.substr(0, 400);
    EXPECT_NE(manifest.find(json_field("oop_range", format_range(parse_range("AA,KK").value()))), std::string::npos);
}

}  // namespace
}  // namespace norvik::ui
