// SolverApp: everything the window knows between two frames. The toolkit host calls
// begin_frame before ImGui::NewFrame (statistics, channel drains, memory lines and the
// display governor, which must decide before the toolkit sees this frame's mouse buttons)
// and end_frame after it (hand-backs, drawing, repaint scheduling). No step waits on a
// background thread: every channel is drained without blocking and only the latest
// message is acted on.
#pragma once

#include "common/channel.h"
#include "common/platform/system.h"
#include "gto-engine/src/action_edge.h"
#include "gto-engine/src/node_view.h"
#include "gto-engine/src/cfr/solver.h"
#include "poker_eval/card.h"
#include "common/platform/dialogs.h"
#include "src/app/bet_profiles.h"
#include "src/app/browser.h"
#include "src/app/channels.h"
#include "src/app/overlay_state.h"
#include "src/app/range_editor.h"
#include "src/app/range_library.h"
#include "src/app/solution_open.h"
#include "src/app/governor.h"
#include "src/app/held_game.h"
#include "src/app/line_frequencies.h"
#include "src/shell/settings.h"
#include "src/shell/startup.h"
#include "src/solve/solver.h"
#include "src/shell/status.h"
#include "src/spot/tree_config.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

namespace norvik {

constexpr const char* kVersionText = "0.9.46 beta";

enum class TopTab : uint8_t { Solver = 0, Jobs = 1, Library = 2, Preflop = 3 };
enum class JobsPane : uint8_t { Queue = 0, MultiJob = 1 };
const char* top_tab_name(TopTab t);

// The status toast's message.
struct AppStatus {
    std::string text;
    StatusKind kind = StatusKind::Success;
    ui::Instant set_at{};
};

// What the host hands the frame.
struct FrameHost {
    double input_time = 0;           // seconds since the application started
    float interval_ms = 0;           // since the previous frame
    std::optional<float> cpu_ms;     // CPU time of the previous frame
    ui::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    ui::RepaintRequests repaint;
    std::function<void(const std::string&)> set_title;
    bool drop_mouse = false;         // set by begin_frame while painting is paused
    const MemoryInfo* memory = &system_memory();
};

struct AppOptions {
    PresentMode present = PresentMode::AutoNoVsync;
    // Loads the settings; the real loader reads config.json.
    std::function<Settings()> load_settings;
    // Ends the process once an installed update asks for it (tests replace it).
    std::function<void()> exit_process;
    // Starts a solve (tests replace it with a fake); the real one is spawn_solve.
    std::function<Result<SolveHandle>(SolverInput)> spawn;
    // "Quit": ends the process at once (tests replace it).
    std::function<void()> quit_process;
    // Native file dialogs; none: every request fails with a message.
    std::shared_ptr<FileDialogs> dialogs;
    // Opens a solution file on the reader thread; the real one is read_solution_file.
    SolutionReader solution_reader;
};

// The node the browser shows, built from the game off the UI thread.
struct BrowsedNode {
    uint64_t generation = 0;
    std::optional<gto::NodeView> view;
    std::array<uint8_t, 4> suit_map{0, 1, 2, 3};
    int64_t offset = 0;
    std::string error;  // a navigation that failed, for the log
};
BrowsedNode build_browsed_node(const gto::Solver& game, const std::vector<gto::ActionEdge>& path, const gto::NavBoard& nav,
                              int32_t pot, int64_t offset);

class SolverApp {
public:
    explicit SolverApp(AppOptions options);

    // Steps 1 to 8 of a frame.
    void begin_frame(FrameHost& host);
    // Steps 9 to 15; `draw` draws the main window.
    void end_frame(FrameHost& host, const std::function<void(SolverApp&)>& draw);
    // Clears the interactive solve state (new spot, new solve).
    void reset_solve_state();
    // Starts a solve through the driver; the frame drains it.
    Status start_solve(SolverInput input);
    // "▶  Run Solve": the request from the setup and the settings, spawned; an Error event
    // when the spawn fails. A held handle is cancelled before it is dropped.
    void begin_solve();
    // Loads a library file into the range of `editing_player` (nothing without a library);
    // a parse failure leaves the range and fills the Import range window's fields.
    void load_range_library_file(const std::filesystem::path& file);
    SolverInput solver_input() const;
    // "Reset": cancels and drops the handle, back to Idle, the browsed line cleared.
    void reset_solve();
    // The job runner holds the solver: the one guard on "▶  Run Solve".
    bool batch_run_active() const { return runner_status.active(); }
    bool run_solve_enabled() const;
    // The flop slots are locked while a solve runs or a solved game is held.
    bool flop_locked() const { return solve.has_value() || game.has_value(); }
    // Puts a card into the focused slot and moves the focus (the picker's click).
    void pick_board_card(poker_eval::Card card);
    // Cards on the board, the solved game's flop included.
    std::array<bool, 52> used_cards() const;
    // "New spot": stops a running solve, clears the result, the board and the browse state;
    // the tree configuration, ranges and profile name stay.
    void new_spot();
    // ---- bet-sizing profiles (the spot setup's picker and the Save bet sizing profile window)
    // A profile's sizes and rules into the configuration, clamped to the setup's ranges.
    void apply_bet_profile(const BetSizingProfile& profile);
    // A file of the profiles library (relative to it); a file that cannot be read or parsed
    // says why in the status and changes nothing.
    void load_library_profile(const std::filesystem::path& relative, ui::Instant now);
    // "Save…": the window opens on the active profile's name.
    void open_save_profile_window();
    // The window's saves; true when the window closes. A refused name leaves its message in
    // save_profile_error; a failed write shows an error status and keeps profile_name.
    bool save_profile_to_library(ui::Instant now);
    bool save_profile_to_file(ui::Instant now);
    // "Open Solution…": asks for a file (blocking dialog), then reads it off the UI thread.
    void open_solution(ui::Instant now);
    bool solution_opening() const { return solution_open.has_value(); }
    // Applies a reader result in the menu's order; results of an older generation are dropped.
    void apply_opened_solution(SolutionOpenResult result, ui::Instant now);
    // "Save Solution as .nrx…" through the save action.
    void save_solution(ui::Instant now);
    // The solved game as a JSON spot folder named in a save dialog (Solution menu, Ctrl+E).
    void export_solution(ui::Instant now);
    FileDialogs& file_dialogs();
    // Ends the process at once with code 0; every file writer replaces atomically, so
    // nothing is cut.
    void quit();

    // ---- settings and display choices
    Settings settings;
    bool four_color_deck = true;
    bool bb_display = true;
    bool ev_zero_baseline = true;
    TopTab tab = TopTab::Solver;
    JobsPane jobs_pane = JobsPane::Queue;
    bool board_picker_open = false;
    bool import_range_open = false;
    bool save_profile_open = false;
    bool range_editor_open = false;
    bool settings_open = false;
    bool problem_report_open = false;
    bool app_menu_was_open = false;      // the "•••" popup was open at the end of the last frame
    bool app_menu_press_closes = false;  // the press on "•••" found the popup open
    float zoom = 1.0f;

    // ---- spot setup
    TreeConfig tree_config{};
    std::vector<float> oop_range = std::vector<float>(1326, 0.0f);
    std::vector<float> ip_range = std::vector<float>(1326, 0.0f);
    RangeEditorState range_editor;  // the Range Editor and Import range windows
    std::array<std::optional<poker_eval::Card>, 5> board{};
    uint64_t board_picker_slot = 0;
    std::string profile_name = "no profile";
    std::string save_profile_name;                  // the Save bet sizing profile window's name
    std::optional<std::string> save_profile_error;  // why the typed name was refused
    ProfileListingCache profile_listings;
    uint8_t editing_player = 0;  // 0 OOP, 1 IP
    std::array<std::optional<std::filesystem::path>, 2> range_files;
    ListingCache range_listings;
    std::string parse_dialog_text;
    uint8_t parse_dialog_player = 0;
    std::optional<std::string> parse_dialog_error;
    // Bumped by a new spot, a solve start and every open: a late read result is dropped.
    uint64_t open_generation = 0;
    std::optional<PendingSolutionOpen> solution_open;

    // ---- running solve and result
    std::optional<SolveHandle> solve;
    SolverEvent last_event;
    uint64_t dup_snapshot = 0;
    HeldGame game;
    std::vector<gto::ActionEdge> browsed_line;
    std::optional<gto::ActionEdge> focused_action;
    std::optional<gto::NodeView> current_node;
    std::array<uint8_t, 4> suit_perm{0, 1, 2, 3};
    int32_t ev_offset = 0;
    bool renavigate = false;
    size_t browser_cache_entries = 0;  // the browser's keyed cache (its panel comes later)
    bool browser_cached_result = false;
    BrowserState browser;  // grid mode and the inspector's subject
    // The line-frequency cache of the tree explorer and the game tree (none: not built), the
    // build running for it, and what it was built for: a different game, board or
    // configuration makes it stale.
    std::optional<LineFrequencies> line_frequencies;
    std::optional<LineFrequencyBuild> line_frequency_build;
    uint64_t line_frequency_generation = 0;
    double line_frequency_ms = 0.0;  // the last build's time, for the probe
    double navigation_ms = 0.0;      // the last re-navigation's time, for the probe
    std::unordered_set<BrowseLine, BrowseLineHash> explorer_expanded;
    std::unordered_set<BrowseLine, BrowseLineHash> game_tree_toggled;
    bool show_game_tree = false;
    // How long a re-navigation waits within its frame for the node view before it shows the
    // placeholder (tests that need the view at once wait longer).
    std::chrono::milliseconds node_view_wait{12};
    struct NodeViewJob {
        uint64_t generation = 0;
        uint64_t game_serial = 0;
        Channel<BrowsedNode>::Receiver rx;
        std::chrono::steady_clock::time_point started;
    };
    std::optional<NodeViewJob> node_view_job;  // a node view being built
    uint64_t node_view_generation = 0;
    bool node_view_pending() const { return node_view_job.has_value(); }
    // The configuration the browser navigates with: the solved game's own while one is
    // held, the setup's otherwise.
    const TreeConfig& browse_config() const { return game.config() ? *game.config() : tree_config; }
    // The ranges a saved or exported solution carries: the held game's own, the setup's only
    // while no game (or one handed over without them) is held.
    std::array<Range, 2> solution_ranges() const;
    // Starts the cache build when none is held or running (an empty map without a game).
    void request_line_frequencies();
    void invalidate_line_frequencies();

    // ---- background workers
    std::optional<RunnerHandle> runner;
    RunnerStatus runner_status;
    bool jobs_rescan = false;
    std::optional<BatchExportHandle> batch;
    BatchExportEvent batch_last_event;
    bool library_queue_running = false;
    std::optional<Channel<UpdateState>::Receiver> update_rx;
    UpdateState update_state;
    std::shared_ptr<std::atomic<bool>> update_cancel;
    bool update_check_started = false;
    bool exit_pending = false;  // an installed update waits for running work to finish
    bool exit_started = false;
    std::optional<Channel<ReportResult>::Receiver> report_rx;
    ReportStatus report_status = ReportStatus::Idle;
    std::string report_error;

    // ---- frame housekeeping
    std::optional<AppStatus> status;
    double last_commit_gib = 0.0;
    bool autostart_done = false;
    ui::DisplayGovernor governor;
    ui::FrameStats frame_stats;
    double last_memory_sample = -1e9;
    double last_gpu_line = -1e9;
    uint64_t frames = 0;

    void set_status(std::string text, StatusKind kind, ui::Instant now);

private:
    void drain_update();
    void drain_report();
    void memory_lines(FrameHost& host);
    void solve_hand_back(ui::Instant now);
    void drain_runner();
    void drain_batch();
    void drain_solution_open(ui::Instant now);
    void renavigate_browser();
    void drain_line_frequencies();
    void drain_node_view();
    void apply_browsed_node(BrowsedNode r);
    // The configuration and ranges of the solve being run, held with its game at the hand-back.
    std::optional<TreeConfig> solving_config_;
    std::array<Range, 2> solving_ranges_{};
    struct CacheKey {
        const gto::Solver* game = nullptr;
        uint64_t serial = 0;
        std::array<std::optional<poker_eval::Card>, 5> board{};
        TreeConfig config{};
        bool operator==(const CacheKey&) const = default;
    };
    CacheKey cache_key() const;
    std::optional<CacheKey> built_key_;
    void maybe_exit();

    AppOptions options_;
};

// What the progress overlay reads of the application: the runner reports its job figures
// only (done of total), so the spot and iteration figures stay 0 until it says more.
OverlayInputs overlay_inputs(const SolverApp& app);

}  // namespace norvik
