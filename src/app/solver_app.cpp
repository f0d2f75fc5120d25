/*
 * Keeps the solver window's state and moves it on once per frame: begin_frame drains the update
 * and report channels and steps the governor, then end_frame collects finished work, renavigates
 * the browser, draws and schedules the next repaint. File reads, node views and similar slow work
 * come back through channels polled here. Overtaken results are recognised by a generation number
 * or the game's serial and dropped. A game arrives through solve_hand_back or
 * apply_opened_solution and is held apart from the setup fields, which can be edited meanwhile.
 */
#include "src/app/solver_app.h"

#include "common/alloc.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "gto-engine/src/cfr/showdown.h"
#include "gto-engine/src/walker.h"
#include "src/spot/action_model.h"
#include "src/app/theme.h"
#include "src/export/current_export.h"
#include "src/solution_io/save_action.h"
#include "src/spot/range.h"
#include "src/spot/spot_limits.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <iostream>
#include <limits>
#include <thread>

namespace norvik {

const char* top_tab_name(TopTab t) {
    switch (t) {
        case TopTab::Solver: return "Solver";
        case TopTab::Jobs: return "Jobs";
        case TopTab::Library: return "Library";
        case TopTab::Preflop: return "Preflop";
    }
    return "Solver";
}

SolverApp::SolverApp(AppOptions options)
    : governor(std::chrono::steady_clock::now()), options_(std::move(options)) {
    if (!options_.dialogs) options_.dialogs = std::make_shared<FallbackFileDialogs>();
    if (!options_.solution_reader) options_.solution_reader = [](const std::filesystem::path& p) { return read_solution_file(p); };
    settings = options_.load_settings ? options_.load_settings() : Settings{};
    ui::DARK_MODE.store(settings.dark_mode);
    four_color_deck = settings.four_color_deck;
    bb_display = settings.bb_display;
    ev_zero_baseline = settings.ev_zero_baseline;
}

void SolverApp::set_status(std::string text, StatusKind kind, ui::Instant now) {
    status = AppStatus{std::move(text), kind, now};
}

// Clears the whole spot first, board included, so a caller that wants the flop shown sets board
// afterwards. The configuration and ranges are copied before input is moved away, because
// solve_hand_back stores them with the finished game.
Status SolverApp::start_solve(SolverInput input) {
    reset_solve_state();
    dup_snapshot = gto::duplicate_card_count();
    solving_config_ = input.config.clone();
    solving_ranges_ = {input.oop_range, input.ip_range};
    auto h = spawn_solve(std::move(input));
    if (!h.ok()) return err("{}", h.error());
    solve = std::move(h.value());
    return {};
}

void SolverApp::begin_frame(FrameHost& host) {
    ++frames;
    // 1. Frame statistics.
    if (auto line = frame_stats.tick(host.input_time, host.interval_ms, host.cpu_ms, top_tab_name(tab),
                                     runner_status.active(), ui::frame_log_enabled()))
        write_log_line(*line);
    // 2. The once-an-hour floor; later requests only bring the next frame closer.
    host.repaint.after(3600.0);
    // 3. The update check of the first frame makes no network request yet.
    if (!update_check_started) update_check_started = true;
    // 4. Update channel.
    drain_update();
    // 5. The progress overlay comes with its own window.
    // 6. Problem-report channel.
    drain_report();
    // 7. Memory lines.
    memory_lines(host);
    // 8. Display governor and window title.
    auto step = governor.step(ui::gpu_error_count.load(), ui::force_paint_skip_enabled(), host.clock, host.repaint,
                              kVersionText);
    host.drop_mouse = step.drop_mouse;
    if (step.title && host.set_title) host.set_title(*step.title);
}

// Results are collected before draw so the window shows them in the same frame. The repaint delay
// is worked out after draw, so work started while drawing is already counted.
void SolverApp::end_frame(FrameHost& host, const std::function<void(SolverApp&)>& draw) {
    ui::Instant now = host.clock();
    // 9. Library autostart, once.
    if (!autostart_done) {
        autostart_done = true;
        const char* v = std::getenv("NORVIK_AUTOSTART_LIBRARY");
        if (ui::switch_value_is_one(v)) {
            write_log_line("[library] NORVIK_AUTOSTART_LIBRARY=1 — starting queue");
            tab = TopTab::Library;
        }
        // Test-only: the Range Editor open over a partly painted range, for screenshots.
        if (ui::switch_value_is_one(std::getenv("NORVIK_UI_TEST_RANGE_EDITOR"))) {
            Range r;
            select_top(r, 25);
            for (int row = 7; row < 12; ++row) paint_class(r, row, row + 1, 0.5f);
            auto partial = poker_eval::class_combos(5, 8);
            r[partial[0]] = r[partial[1]] = 1.0f;
            store_weights(r, oop_range);
            range_editor_open = true;
        }
        // Test-only: a long solve of a fixed spot, so real-window tests can watch running
        // work before the solve controls exist.
        if (ui::switch_value_is_one(std::getenv("NORVIK_UI_TEST_SOLVE"))) {
            SolverInput in;
            in.config = tree_config;
            in.config.max_iterations = 100000;
            in.config.target_exploit_pct = 0.0f;
            auto range = parse_range("22+,A2s+,K9s+,QTs+,JTs,ATo+,KJo+");
            if (range.ok()) in.oop_range = in.ip_range = range.value();
            // Ranks count up from the deuce at 0, so 11 is the king and 5 the seven; suits 3, 1
            // and 0 are spades, diamonds and clubs, which gives the Ks 7d 2c of the log line.
            in.flop = {poker_eval::make_card(11, 3), poker_eval::make_card(5, 1), poker_eval::make_card(0, 0)};
            in.cores = 2;
            if (auto st = start_solve(in); !st.ok()) set_status(st.error(), StatusKind::Error, now);
            for (size_t i = 0; i < 3; ++i) board[i] = in.flop[i];
            write_log_line("[test] NORVIK_UI_TEST_SOLVE=1 — solving Ks 7d 2c");
        }
    }
    // 10. Solve hand-back, and a solution the reader thread has finished.
    solve_hand_back(now);
    drain_solution_open(now);
    // 11. Job runner channel.
    drain_runner();
    // 12. Batch export (the library queue that advances it comes with the Library tab).
    drain_batch();
    // 13. Re-navigation.
    drain_line_frequencies();
    // The step above can set renavigate; this one then drops the view in progress and
    // renavigate_browser starts a new one, so no old view is applied just to be thrown away.
    drain_node_view();
    if (renavigate) renavigate_browser();
    maybe_exit();
    // 14. The main window.
    if (draw) draw(*this);
    // 15. Repaint scheduling.
    ui::VisibleWork work;
    work.work = last_event.is<SolverEvent::Status>() || last_event.is<SolverEvent::Progress>() || runner_status.active() ||
                batch_last_event.running() || report_rx.has_value() || solution_open.has_value() ||
                update_state.kind == UpdateState::Kind::Downloading || update_state.kind == UpdateState::Kind::Installing;
    work.queue = library_queue_running;
    if (auto d = ui::background_repaint_delay(work, ui::display_paused.load())) host.repaint.after(*d);
    if (ui::repaint_storm_enabled()) host.repaint.now();
}

// Keeps the last state in the channel, so Downloading followed by Installing within one frame is
// seen as Installing alone. Checking and Downloading keep the channel; the other kinds are final
// and release the receiver and the cancel handle.
void SolverApp::drain_update() {
    if (!update_rx) return;
    std::optional<UpdateState> got;
    UpdateState v;
    while (update_rx->try_recv(v) == RecvStatus::Value) got = v;
    if (!got) return;
    update_state = *got;
    if (update_state.kind != UpdateState::Kind::Checking && update_state.kind != UpdateState::Kind::Downloading) {
        update_rx.reset();
        update_cancel.reset();
    }
    if (update_state.kind == UpdateState::Kind::Installing) exit_pending = true;
}

// end_frame calls this each frame, so a pending exit is looked at again until the work is done;
// exit_started keeps a second timer from starting.
void SolverApp::maybe_exit() {
    // An installing update never ends the process while a solve, a job run or an export is
    // still writing files: the timer starts once they are done.
    if (!exit_pending || exit_started) return;
    if (solve || runner_status.active() || batch_last_event.running()) return;
    exit_started = true;
    auto exit_fn = options_.exit_process ? options_.exit_process : [] { std::exit(0); };
    std::thread([exit_fn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        exit_fn();
    }).detach();
}

void SolverApp::drain_report() {
    if (!report_rx) return;
    ReportResult r;
    if (report_rx->try_recv(r) != RecvStatus::Value) return;
    if (r.ok) {
        report_status = ReportStatus::Sent;
    } else {
        report_status = ReportStatus::Failed;
        report_error = r.error;
    }
    report_rx.reset();
}

// Samples at most once a second and logs when the commit is more than 1 GiB above or 2 GiB below
// the last logged value. After 5.2 is logged, 3.5 stays silent and 3.1 is logged as a release. The
// gap keeps a wavering value from filling the log.
void SolverApp::memory_lines(FrameHost& host) {
    if (host.input_time < last_memory_sample + 1.0) return;
    last_memory_sample = host.input_time;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    double avail = 12.0, commit = 0.0;
    if (auto a = host.memory->available_bytes()) avail = double(*a) / kGiB;
    if (auto c = host.memory->process_commit_bytes()) commit = double(*c) / kGiB;
    if (commit > last_commit_gib + 1.0) {
        log_line("[parentmem] commit {:.1f} -> {:.1f} GiB (tab={} solve={} runner={} batch={} loaded={} update=Discriminant({}))",
                 last_commit_gib, commit, top_tab_name(tab), solve.has_value(), runner_status.active(),
                 batch_last_event.running(), game.has_value(), int(update_state.kind));
        last_commit_gib = commit;
    } else if (commit < last_commit_gib - 2.0) {
        log_line("[parentmem] commit released {:.1f} -> {:.1f} GiB", last_commit_gib, commit);
        last_commit_gib = commit;
    }
    (void)avail;  // the "[gpumem]" line that prints it comes with the batch export
}

// Drains the driver's events, takes the finished game and drops the handle after the last event.
// The outcome is not taken while game is set, which is why start_solve and begin_solve clear the
// old game before spawning.
void SolverApp::solve_hand_back(ui::Instant now) {
    if (!solve) return;
    last_event = drain_solver_events(*solve);
    if (!game) {
        if (auto g = take_solve_outcome(*solve->outcome)) {
            // The game is held with the configuration it was solved with: the browser walks
            // it with that, whatever the setup's fields say by now.
            if (solving_config_) game.hold(std::move(*g), *solving_config_, solving_ranges_);
            else game = std::move(*g);
            explorer_expanded.clear();
            // The counter is not per solve, so the solve's share is the rise since the snapshot:
            // 13 now against 10 then gives 3. A count below the snapshot gives 0 instead of
            // wrapping to a huge unsigned number.
            uint64_t count = gto::duplicate_card_count();
            uint64_t n = count > dup_snapshot ? count - dup_snapshot : 0;
            if (n > 0) {
                log_line("[solver] ENGINE INTEGRITY WARNING: {} duplicate-card hand evaluation(s) while this solve ran — "
                         "result unreliable. Please report this.",
                         n);
                set_status(fmt::format("Engine integrity warning: {} duplicate-card evaluation(s) — this solve's result "
                                       "is unreliable. Please report this.",
                                       n),
                           StatusKind::Error, now);
            }
            browsed_line.clear();
            browser_cache_entries = 0;
            browser_cached_result = false;
            renavigate = true;
        }
    }
    // The driver stores the game before it sends Finished: the handle is kept until the final
    // event (or the channel's end) has been drained, so the status never stays on Progress.
    if (game) {
        if (last_event.is<SolverEvent::Finished>() || last_event.is<SolverEvent::Error>() || solve->events.closed())
            solve.reset();
        return;
    }
    // A solver whose channel closed without a final event and without a result is a failed
    // solve: drop the handle so the window stops showing a solve that runs for ever.
    if (solve->events.closed() && solve->outcome) {
        std::lock_guard lk(solve->outcome->mu);
        if (!solve->outcome->game) {
            if (const auto* e = last_event.get<SolverEvent::Error>()) set_status(e->text, StatusKind::Error, now);
            solve.reset();
        }
    }
}

// Copies the newest message to runner_status, which outlives the runner handle. was_active is read
// before that copy, so jobs_rescan is set in the frame where the run goes from active to inactive.
void SolverApp::drain_runner() {
    if (!runner) return;
    bool was_active = runner_status.active();
    RunnerMessage m;
    RecvStatus st;
    while ((st = runner->messages.try_recv(m)) == RecvStatus::Value) runner->latest = m;
    const RunnerMessage& l = runner->latest;
    // A runner whose channel closes without a final message is a finished, failed run, so a
    // dead runner can never keep a new run blocked.
    if (st == RecvStatus::Closed && l.kind != RunnerMessage::Kind::Finished && l.kind != RunnerMessage::Kind::Failed) {
        runner->latest = RunnerMessage{RunnerMessage::Kind::Failed, l.done, l.total, l.failed,
                                       "The job runner stopped unexpectedly."};
    }
    const RunnerMessage& msg = runner->latest;
    runner_status = RunnerStatus{msg.kind, msg.done, msg.total, msg.failed, msg.text};
    if (was_active && !runner_status.active()) jobs_rescan = true;
    if (st == RecvStatus::Closed) runner.reset();
}

void SolverApp::drain_batch() {
    if (!batch) return;
    BatchExportEvent e;
    RecvStatus st;
    while ((st = batch->events.try_recv(e)) == RecvStatus::Value) batch->latest = e;
    batch_last_event = batch->latest;
}

// Runs on the worker thread of renavigate_browser and works from its arguments alone. A path that
// cannot be walked gives a result with error set and no view.
BrowsedNode build_browsed_node(const gto::Solver& game, const std::vector<gto::ActionEdge>& path, const gto::NavBoard& nav,
                              int32_t pot, int64_t offset) {
    BrowsedNode out;
    out.offset = offset;
    gto::CardSwaps swaps;
    auto walker = gto::navigate(game, path, nav, swaps);
    if (!walker.ok()) {
        out.error = fmt::format("[refresh] navigate_to failed: {} | path len = {}, last edge = {}\n", walker.error(),
                                path.size(),
                                path.empty() ? std::string("None")
                                             : fmt::format("ActionEdge {{ label: \"{}\", display: \"{}\", amount: {} }}",
                                                           path.back().label, path.back().display, path.back().amount));
        return out;
    }
    out.suit_map = walker.value().suit_map;
    gto::NodeView view = gto::build_node_view(walker.value(), pot);
    // Where folding is possible, the caller's offset is replaced by the negated, rounded fold EV:
    // a fold worth -30 gives 30, and the two add up to zero. One sample is taken, from the first
    // row long enough to reach the fold column.
    for (size_t a = 0; a < view.actions.size(); ++a) {
        if (view.actions[a].first.kind.tag != gto::ActionKind::Fold) continue;
        for (const auto& row : view.combo_action_evs) {
            if (row.size() <= a) continue;
            double v = std::round(-double(row[a]));
            // NaN is tested first because converting it to an integer is undefined in C++; the
            // clamp does the same duty for values too large to fit.
            if (std::isnan(v)) out.offset = 0;
            else out.offset = int64_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
            break;
        }
        break;
    }
    out.view = std::move(view);
    return out;
}

// Turns browsed_line into a pot, an EV offset and a node path, then has a worker build the view.
// The line is replayed from the start because the pot and the player to act depend on the earlier
// actions.
void SolverApp::renavigate_browser() {
    auto t0 = std::chrono::steady_clock::now();
    const TreeConfig& cfg = browse_config();
    LineState state = initial_line_state(cfg);
    for (const auto& e : browsed_line) state = apply_action(state, e.kind.tag, e.amount);
    std::vector<gto::ActionEdge> path = browsed_line;
    // When the last action closes the line there is no decision left to show, so it is dropped and
    // the node before it is viewed. The state is then replayed on the shorter path.
    if (!path.empty() && state.outcome != kLineOpen) path.pop_back();
    state = initial_line_state(cfg);
    for (const auto& e : path) state = apply_action(state, e.kind.tag, e.amount);
    int32_t pot = state.pot + state.contrib[0] + state.contrib[1];
    // Sums the calls, bets and raises of the player to act. If player 0 bets 10, player 1 raises
    // with an amount of 30 and player 0 is to act, the offset is 10. build_browsed_node overrides
    // it at a node with a fold.
    int64_t offset = 0;
    if (state.to_act != kNobody)
        for (const auto& e : path)
            if (uint8_t(e.player) == state.to_act &&
                (e.kind.tag == gto::ActionKind::Call || e.kind.tag == gto::ActionKind::Bet || e.kind.tag == gto::ActionKind::Raise))
                offset += e.amount;
    current_node.reset();
    suit_perm = {0, 1, 2, 3};
    ev_offset = int32_t(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
    renavigate = false;
    node_view_job.reset();
    ++node_view_generation;
    if (!game) return;
    // The view is built on its own thread from a shared hold of the game; a small one is
    // waited for within the frame, a large one shows a placeholder until it wakes the loop.
    gto::NavBoard nav{};
    for (size_t i = 0; i < 5; ++i) nav[i] = board[i];
    auto [tx, rx] = Channel<BrowsedNode>::make();
    NodeViewJob job{node_view_generation, game.serial(), std::move(rx), t0};
    // The worker holds a share of the game and its own path and board values, so the window may
    // reset the game or edit the line while the view is built.
    std::thread([g = game.shared(), path = std::move(path), nav, pot, offset, gen = node_view_generation,
                 tx = std::move(tx)]() mutable {
        BrowsedNode r;
        try {
            r = build_browsed_node(*g, path, nav, pot, offset);
        } catch (const std::exception& e) {
            r = BrowsedNode{};
            r.error = fmt::format("[refresh] node view failed: {}\n", e.what());
        } catch (...) {
            r = BrowsedNode{};
            r.error = "[refresh] node view failed\n";
        }
        r.generation = gen;
        g.reset();  // let go of the game before the window hears of the result
        tx.send(std::move(r));
    }).detach();
    // The job must be stored before the wait, since apply_browsed_node checks the result against
    // it. If the wait runs out, drain_node_view picks the result up in a later frame.
    node_view_job = std::move(job);
    BrowsedNode r;
    if (node_view_job->rx.recv_timeout(r, node_view_wait) == RecvStatus::Value) apply_browsed_node(std::move(r));
}

// Takes a result when its generation and the game's serial both match the pending job. After a
// failed build current_node stays empty, as renavigate_browser left it.
void SolverApp::apply_browsed_node(BrowsedNode r) {
    if (!node_view_job || r.generation != node_view_job->generation || node_view_job->game_serial != game.serial()) return;
    navigation_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - node_view_job->started).count();
    node_view_job.reset();
    if (!r.error.empty()) std::cerr << r.error;
    if (r.view) {
        suit_perm = r.suit_map;
        current_node = std::move(r.view);
        ev_offset = int32_t(std::clamp<int64_t>(r.offset, INT32_MIN, INT32_MAX));
    }
}

void SolverApp::drain_node_view() {
    if (!node_view_job) return;
    // A view for another game (a new solve or file) or one a newer navigation replaces is dropped.
    if (node_view_job->game_serial != game.serial() || renavigate) {
        node_view_job.reset();
        return;
    }
    BrowsedNode r;
    RecvStatus st = node_view_job->rx.try_recv(r);
    if (st == RecvStatus::Value) apply_browsed_node(std::move(r));
    else if (st == RecvStatus::Closed) node_view_job.reset();
}

// The serial is part of the key because a new game can land at the address of a freed one, and the
// pointer alone would then compare equal.
SolverApp::CacheKey SolverApp::cache_key() const {
    return CacheKey{game.get(), game.serial(), board, browse_config()};
}

// The stop flag asks the builder to end early; the dropped receiver and the raised generation keep
// its result out if it finishes anyway.
void SolverApp::invalidate_line_frequencies() {
    line_frequencies.reset();
    if (line_frequency_build && line_frequency_build->stop) line_frequency_build->stop->store(true);
    line_frequency_build.reset();
    ++line_frequency_generation;
    built_key_.reset();
}

// Repeated calls with an unchanged key return at once when a map or a build exists. An unset map
// means nothing was built yet, while an empty one is an answer and stops further builds.
void SolverApp::request_line_frequencies() {
    if (built_key_ && *built_key_ != cache_key()) invalidate_line_frequencies();
    if (line_frequencies || line_frequency_build) return;
    built_key_ = cache_key();
    if (!game) {
        line_frequencies = LineFrequencies{};
        return;
    }
    gto::NavBoard nav{};
    for (size_t i = 0; i < 5; ++i) nav[i] = board[i];
    line_frequency_build = start_line_frequency_build(game.shared(), browse_config().clone(), nav, ++line_frequency_generation);
}

void SolverApp::drain_line_frequencies() {
    // A game, board or configuration other than the one the map was built for makes it stale.
    if (built_key_ && *built_key_ != cache_key()) invalidate_line_frequencies();
    if (!line_frequency_build || !line_frequency_build->rx) return;
    LineFrequencyResult r;
    RecvStatus st = line_frequency_build->rx->try_recv(r);
    if (st == RecvStatus::Empty) return;
    uint64_t want = line_frequency_build->generation;
    line_frequency_build.reset();
    if (st == RecvStatus::Closed) {
        write_log_line("[browser] line frequencies: the build stopped without a result");
        line_frequencies = LineFrequencies{};
        return;
    }
    if (r.generation != want || want != line_frequency_generation) return;  // stale: dropped
    if (!r.map) {
        write_log_line(fmt::format("[browser] line frequencies failed: {}", r.error));
        line_frequencies = LineFrequencies{};  // shown without frequencies, not rebuilt in a loop
        return;
    }
    line_frequencies = std::move(*r.map);
    line_frequency_ms = r.ms;
    write_log_line(fmt::format("[browser] line frequencies: {} lines in {:.0f} ms", line_frequencies->size(), r.ms));
    renavigate = true;
}

FileDialogs& SolverApp::file_dialogs() { return *options_.dialogs; }

// _Exit runs no destructors or atexit handlers and need not flush stdio, so the streams are
// flushed by hand first.
void SolverApp::quit() {
    if (options_.quit_process) return options_.quit_process();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Copies the setup so later edits do not reach the solver. A grid shorter than Range leaves the
// remaining weights at their default, and a longer one is cut off.
SolverInput SolverApp::solver_input() const {
    SolverInput in;
    in.config = tree_config.clone();
    for (size_t i = 0; i < Range::size() && i < oop_range.size(); ++i) in.oop_range[i] = oop_range[i];
    for (size_t i = 0; i < Range::size() && i < ip_range.size(); ++i) in.ip_range[i] = ip_range[i];
    in.cores = size_t(settings.solver_cores);
    in.algorithm = settings.algorithm;
    in.allow_compress_fallback = false;
    in.allow_bucket_fallback = tree_config.bucket_fallback;
    in.batch = false;
    in.device = settings.solver_device;
    // An unset slot becomes card 0, so callers have to check the flop themselves, as begin_solve
    // does.
    for (size_t i = 0; i < 3; ++i) in.flop[i] = board[i].value_or(0);
    return in;
}

// Loads a library file into the grid of the player being edited. Text that does not parse leaves
// the grid alone and goes to the import dialog with its player and error, to be corrected there.
void SolverApp::load_range_library_file(const std::filesystem::path& file) {
    if (!settings.ranges_folder) return;
    auto body = read_file(file.is_absolute() ? file : *settings.ranges_folder / file);
    if (!body.ok()) return;  // unreadable files are ignored silently
    auto r = parse_range(body.value());
    if (r.ok()) {
        auto& grid = editing_player == 0 ? oop_range : ip_range;
        grid.assign(r.value().begin(), r.value().end());
        range_files[editing_player & 1] = file;
        return;
    }
    parse_dialog_text = body.value();
    parse_dialog_player = editing_player;
    parse_dialog_error = fmt::format("Parse failed: {}. Edit and retry.", r.error());
    import_range_open = true;
}

// The turn and river may be empty, but both ranges need a weight above zero.
bool SolverApp::run_solve_enabled() const {
    auto any = [](const std::vector<float>& r) {
        for (float w : r)
            if (w > 0) return true;
        return false;
    };
    return board[0] && board[1] && board[2] && any(oop_range) && any(ip_range) && !solve && !batch_run_active();
}

// Solves the spot on screen and, unlike start_solve, keeps the board. The old game is let go
// before the new solver is spawned, so the app does not hold both in memory.
void SolverApp::begin_solve() {
    dup_snapshot = gto::duplicate_card_count();
    if (game) {
        game.reset();
        release_free_memory();
    }
    current_node.reset();
    browser_cache_entries = 0;
    browser_cached_result = false;
    renavigate = false;
    suit_perm = {0, 1, 2, 3};
    ++open_generation;  // a solution still being read never replaces this solve
    solution_open.reset();
    if (!(board[0] && board[1] && board[2])) return;
    if (solve) {
        if (solve->cancel) solve->cancel->store(true);
        solve.reset();
    }
    // A fresh solve starts from Idle, so nothing of the previous one is shown as its state.
    last_event = SolverEvent{};
    SolverInput input = solver_input();
    solving_config_ = input.config.clone();
    solving_ranges_ = {input.oop_range, input.ip_range};
    auto h = options_.spawn ? options_.spawn(std::move(input)) : spawn_solve(std::move(input));
    if (!h.ok()) {
        last_event.v = SolverEvent::Error{h.error()};
        return;
    }
    solve = std::move(h.value());
}

// Stops the solve and returns the browser to the root but keeps the game and board, which
// reset_solve_state would clear.
void SolverApp::reset_solve() {
    if (solve) {
        if (solve->cancel) solve->cancel->store(true);
        solve.reset();
    }
    last_event = SolverEvent{};
    browsed_line.clear();
    focused_action.reset();
    renavigate = true;
}

// The solved flop counts as used along with the board on screen, so its cards cannot be picked
// again as turn or river. Values of 52 and above would index past the array and are skipped.
std::array<bool, 52> SolverApp::used_cards() const {
    std::array<bool, 52> used{};
    for (const auto& c : board)
        if (c && *c < 52) used[*c] = true;
    if (game)
        for (size_t i = 0; i < game->board.size() && i < 3; ++i)
            if (game->board[i] < 52) used[game->board[i]] = true;
    return used;
}

// A new flop card makes the solved game useless, so the game and its view are dropped; a turn or
// river card keeps the game and has the browser walk to the new runout.
void SolverApp::pick_board_card(poker_eval::Card card) {
    if (card >= 52 || used_cards()[card]) return;
    size_t slot = std::min<size_t>(board_picker_slot, 4);
    if (slot < 3) {
        if (flop_locked()) return;
        board[slot] = card;
        game.reset();
        current_node.reset();
        browser_cache_entries = 0;
        renavigate = false;
        suit_perm = {0, 1, 2, 3};
    } else {
        // A turn or river of the solved flop is refused above (used), so a runout is always real.
        board[slot] = card;
        renavigate = game.has_value();
        browser_cache_entries = 0;
    }
    // After a flop card the picker moves to the next empty flop slot on the right. Failing that,
    // it takes the first empty slot of the five: filling slot 2 while slot 0 is empty goes back to
    // 0. A full board closes the picker.
    if (slot < 3)
        for (size_t i = slot + 1; i < 3; ++i)
            if (!board[i]) {
                board_picker_slot = i;
                return;
            }
    bool all = true;
    for (const auto& c : board) all = all && c.has_value();
    if (all) {
        board_picker_open = false;
        return;
    }
    for (size_t i = 0; i < 5; ++i)
        if (!board[i]) {
            board_picker_slot = i;
            return;
        }
}

void SolverApp::new_spot() {
    reset_solve_state();
    last_event = SolverEvent{};
    board_picker_open = false;
    focused_action.reset();
}

// An ok answer without a path, as from a cancelled dialog, changes nothing.
void SolverApp::open_solution(ui::Instant now) {
    if (solution_open) return;  // one read at a time; the menu entry is disabled meanwhile
    FileDialogRequest req;
    req.kind = FileDialogKind::Open;
    req.title = "Open Solution";
    req.filters = {FileFilter{"NORVIK Solution", {"nrx"}}};
    auto answer = options_.dialogs->show(req);
    if (!answer.ok()) {
        write_log_line(fmt::format("[solution-io] Load failed: {}", answer.error()));
        set_status(fmt::format("Couldn't open solution: {}", answer.error()), StatusKind::Error, now);
        return;
    }
    if (!answer.value()) return;
    // The raised number ties the read to this request; begin_solve and reset_solve_state raise it
    // again, which makes apply_opened_solution drop the result.
    solution_open = start_solution_read(*answer.value(), ++open_generation, options_.solution_reader);
}

void SolverApp::drain_solution_open(ui::Instant now) {
    if (!solution_open) return;
    SolutionOpenResult r;
    RecvStatus st = solution_open->rx.try_recv(r);
    if (st == RecvStatus::Empty) return;
    solution_open.reset();
    if (st == RecvStatus::Closed) {
        set_status("Couldn't open solution: the reader stopped unexpectedly", StatusKind::Error, now);
        return;
    }
    apply_opened_solution(std::move(r), now);
}

// The checks return before anything in the spot is changed, so a failed load leaves the running
// solve, ranges and board as they were.
void SolverApp::apply_opened_solution(SolutionOpenResult r, ui::Instant now) {
    if (r.generation != open_generation) return;  // newer work replaced this open
    if (r.opened && !solution_flop_is_sound(std::vector<uint8_t>(r.opened->solver.board.begin(), r.opened->solver.board.end()))) {
        r.opened.reset();
        r.error = "the file's board holds a card outside the deck or a card twice";
    }
    if (!r.opened) {
        write_log_line(fmt::format("[solution-io] Load failed: {}", r.error));
        set_status(fmt::format("Couldn't open solution: {}", r.error), StatusKind::Error, now);
        return;
    }
    OpenedSolution& o = *r.opened;
    if (solve) {
        if (solve->cancel) solve->cancel->store(true);
        solve.reset();
    }
    tree_config = o.meta.config;
    // The setup's copy is clamped, while game.hold below gets the file's configuration unchanged,
    // because the browser must replay the tree with the sizes it was solved with.
    clamp_tree_config(tree_config);
    bool failed = false;
    std::array<Range, 2> solved_ranges{};
    auto load_range = [&](const std::string& text, std::vector<float>& grid, size_t player, const char* who) {
        auto parsed = parse_range(text);
        if (!parsed.ok()) {
            write_log_line(fmt::format("[solution-io] {} range parse failed: {}", who, parsed.error()));
            failed = true;
            // The game's own weighted hands are what it was solved with (combos blocked by
            // the flop are not among them): a later save carries those, not the setup's.
            for (const gto::WeightedCombo& c : player == 0 ? o.solver.oop : o.solver.ip)
                if (c.c1 < 52 && c.c2 < 52 && c.c1 != c.c2) solved_ranges[player][poker_eval::combo_index(c.c1, c.c2)] = c.weight;
            return;
        }
        solved_ranges[player] = parsed.value();
        grid.assign(parsed.value().begin(), parsed.value().end());
    };
    load_range(o.meta.oop_range, oop_range, 0, "OOP");
    load_range(o.meta.ip_range, ip_range, 1, "IP");
    if (failed)
        set_status("Solution loaded, but its saved range text didn't parse — ranges left as-is.", StatusKind::Warning, now);
    profile_name = o.meta.profile_name;
    const std::vector<uint8_t> cards(o.solver.board.begin(), o.solver.board.end());
    // With fewer than three cards in the file, board is left as it is. The turn and river are
    // cleared because they belonged to the previous spot.
    if (cards.size() > 2) {
        for (size_t i = 0; i < 3; ++i) board[i] = cards[i];
        board[3].reset();
        board[4].reset();
    }
    // This moves the solver out of o, so its weights and board had to be read earlier; o.meta is
    // not moved and is still read below.
    game.hold(std::move(o.solver), o.meta.config.clone(), solved_ranges);
    explorer_expanded.clear();
    current_node.reset();
    browsed_line.clear();
    focused_action.reset();
    browser_cache_entries = 0;
    browser_cached_result = false;
    renavigate = true;
    suit_perm = {0, 1, 2, 3};
    // The loaded game gets the event a finished solve ends with, so saving and exporting receive
    // its exploitability and iterations through last_event.
    SolverEvent::Finished fin;
    fin.exploit = o.meta.exploitability;
    fin.iterations = o.meta.iterations;
    last_event.v = fin;
    std::fprintf(stderr, "[solution-io] Loaded %s (%u iters)\n", r.path.string().c_str(), o.meta.iterations);
}

// Prefers the ranges held with the game, since the grids may have been edited after the solve;
// without them the grids stand in.
std::array<Range, 2> SolverApp::solution_ranges() const {
    if (game.ranges()) return *game.ranges();
    std::array<Range, 2> ranges{};
    for (size_t i = 0; i < Range::size() && i < oop_range.size(); ++i) ranges[0][i] = oop_range[i];
    for (size_t i = 0; i < Range::size() && i < ip_range.size(); ++i) ranges[1][i] = ip_range[i];
    return ranges;
}

void SolverApp::save_solution(ui::Instant now) {
    const std::array<Range, 2> ranges = solution_ranges();
    std::array<std::optional<poker_eval::Card>, 3> flop{board[0], board[1], board[2]};
    // The file describes the game with the configuration and ranges it was solved with, not
    // the setup's fields as edited since.
    SaveSolutionView view{game.get(), last_event, browse_config(), ranges, profile_name, flop};
    StatusMessage msg;
    save_solution_as(view, *options_.dialogs, msg);
    if (!msg.text.empty()) set_status(msg.text, msg.kind, now);
}

void SolverApp::export_solution(ui::Instant now) {
    const std::array<Range, 2> ranges = solution_ranges();
    const CurrentExportView view{game.get(), last_event, browse_config(), ranges, profile_name, board, settings.profiles_folder};
    StatusMessage msg;
    export_current_solution(view, *options_.dialogs, msg);
    if (!msg.text.empty()) set_status(msg.text, msg.kind, now);
}

// Clears solve, game, view, board and browsed line for start_solve and new_spot. The setup's
// ranges, tree configuration and last_event are not touched, so new_spot sets the event back to
// idle itself.
void SolverApp::reset_solve_state() {
    // A read still running belongs to the spot that is being cleared.
    ++open_generation;
    solution_open.reset();
    if (solve) {
        if (solve->cancel) solve->cancel->store(true);
        solve.reset();
    }
    game.reset();
    current_node.reset();
    renavigate = false;
    browser_cached_result = false;
    suit_perm = {0, 1, 2, 3};
    board = {};
    board_picker_slot = 0;
    browsed_line.clear();
}

// An inactive runner and a stopped queue stay unset. The number of finished jobs serves as the
// index of the current one, so 2 done out of 5 gives index 2.
OverlayInputs overlay_inputs(const SolverApp& app) {
    OverlayInputs in;
    if (app.runner_status.active()) {
        OverlayRunner r;
        r.paused = app.runner_status.kind == RunnerMessage::Kind::Paused;
        r.job_index = app.runner_status.done;
        r.job_count = app.runner_status.total;
        in.runner = r;
    }
    in.last_event = app.last_event;
    if (app.library_queue_running) in.queue = OverlayQueue{};
    return in;
}

}  // namespace norvik
