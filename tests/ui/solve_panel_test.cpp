// Solving from the window: the footer, action-bar and headline tables, the short fallback
// reasons, the start of a solve with a fake spawner (every SolverInput field), the board
// picker's focus, used and locked rules, and, end to end with the real engine, a scripted
// user who picks a flop, sets a target, runs the solve and sees it solved.
#include "tests/ui/harness.h"

#include "src/ui/solve_panel.h"
#include "src/ui/widgets/cards.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <thread>

using namespace norvik;
using namespace norvik::ui;

namespace {
// The payload type picks the alternative held in `v`, so one helper builds Status, Progress,
// Finished and Error events for the tables below.
SolverEvent ev(auto v) {
    SolverEvent e;
    e.v = v;
    return e;
}
poker_eval::Card card(const char* t) { return poker_eval::parse_card(t).value(); }

// Runs frames until `done` holds or two minutes pass (other tests may load every core).
template <typename F>
bool frames_until(Harness& h, F done) {
    // The steady clock keeps the two-minute limit unaffected by changes to the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // `done` runs before each frame, so a condition that already holds draws nothing. It may run
    // many times, and once more after the loop, so a predicate with side effects must tolerate
    // repeats.
    while (!done() && std::chrono::steady_clock::now() < end) {
        h.frame();
        // The pause yields the processor to the solver threads between frames instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asking again counts a condition that came true in the very last frame before the deadline.
    return done();
}
}  // namespace

TEST(SolvePanel, FooterAndActionBarTables) {
    SolverEvent::Progress p;
    // A limit of zero is the edge case for the progress fraction: the row below expects 40, as if
    // 40 were divided by 1, not an infinity.
    p.iteration = 40, p.max_iter = 0;
    struct Case {
        SolverEvent e;
        FooterState want;
    } cases[] = {
        {SolverEvent{}, {"Ready", "— / 250", 0}},
        {ev(SolverEvent::Status{"Building tree"}), {"Building tree", "", 0}},
        {ev(p), {"Solving", "40 / 0", 40}},
        {ev(SolverEvent::Finished{}), {"Solved", "", 1}},
        {ev(SolverEvent::Error{"boom"}), {"Failed", "", 0}},
    };
    // The 250 passed here shows up only in the idle row; the Progress row prints the event's own
    // limit, hence "40 / 0".
    for (const auto& c : cases) EXPECT_EQ(solve_footer_state(c.e, 250), c.want) << c.want.word;
    AppOptions o;
    o.load_settings = [] { return Settings{}; };
    SolverApp app(o);
    EXPECT_EQ(action_bar_kind(app), ActionBarKind::RunSolve);
    app.last_event = ev(p);
    EXPECT_EQ(action_bar_kind(app), ActionBarKind::Cancel);
    EXPECT_FALSE(solve_ended(app.last_event));
    app.last_event = ev(SolverEvent::Error{"x"});
    EXPECT_TRUE(solve_ended(app.last_event));
    // Run Solve's guard: flop, both ranges, no handle, no batch.
    EXPECT_FALSE(app.run_solve_enabled());
    // Conditions are added one at a time from here, so each check isolates the one still unmet.
    // Turn and river stay empty because a flop is enough.
    app.board = {card("Ks"), card("7d"), card("2c"), std::nullopt, std::nullopt};
    app.oop_range[0] = 1;
    EXPECT_FALSE(app.run_solve_enabled());
    // One combo at half weight already makes a range count as filled.
    app.ip_range[5] = 0.5f;
    EXPECT_TRUE(app.run_solve_enabled());
    // A paused batch blocks a new solve even though board and ranges are complete.
    app.runner_status.kind = RunnerMessage::Kind::Paused;
    EXPECT_FALSE(app.run_solve_enabled());
}

TEST(SolvePanel, HeadlinesShortReasonsAndCores) {
    AppOptions o;
    o.load_settings = [] { return Settings{}; };
    SolverApp app(o);
    EXPECT_EQ(status_headline_for(app).text, "Ready");
    SolverEvent::Progress p;
    // Both numbers come from the event, so the headline reads "iter 3/9" whatever limit the setup
    // has.
    p.iteration = 3, p.max_iter = 9;
    struct Case {
        SolverEvent e;
        const char* text;
        bool active;
    } cases[] = {
        {ev(SolverEvent::Status{"Building tree"}), "Preparing · Building tree", true},
        {ev(p), "Solving · iter 3/9", true},
        {ev(SolverEvent::Finished{}), "Solved", false},
        {ev(SolverEvent::Error{"out of memory\r\nmore"}), "Failed · out of memory", false},
    };
    for (const auto& c : cases) {
        app.last_event = c.e;
        // For the error row the headline stops at the carriage return, so "out of memory\r\nmore"
        // shows as "out of memory".
        Headline h = status_headline_for(app);
        EXPECT_EQ(h.text, c.text);
        EXPECT_EQ(h.active, c.active);
    }
    // `last_event` is still the error from the last table row, so that row must stay last. The
    // detail keeps the full text, line break included.
    EXPECT_EQ(status_headline_for(app).detail, "out of memory\r\nmore");
    // A long line is cut to 64 characters: 63 of the original plus the ellipsis.
    EXPECT_EQ(headline_line(std::string(200, 'x')), std::string(63, 'x') + "…");
    // The first reason matches two short forms, "GPU busy" and "no dedicated GPU"; busy has to
    // win. Unknown text gets the general wording.
    struct R {
        const char* reason;
        const char* want;
    } rs[] = {{"GPU busy; no dedicated GPU", "GPU busy"},
              {"needs 9.1 GB of GPU memory, 4.0 GB available", "too big for the GPU"},
              {"river-bucketed tree", "river-bucketed"},
              {"no dedicated GPU found", "no dedicated GPU"},
              {"something else", "GPU not used"}};
    for (const auto& r : rs) EXPECT_EQ(short_fallback_reason(r.reason), r.want) << r.reason;
    // The core count is held between 1 and the cores available: 64 of 8 becomes 8, and 0 becomes
    // 1.
    EXPECT_EQ(cores_text(64, 8), "8/8");
    EXPECT_EQ(cores_text(0, 8), "1/8");
}

TEST(SolvePanel, StartOfASolveBuildsTheRequestFromTheSetup) {
    // Declared before `app` because the spawner stored in the options writes to it by reference.
    std::optional<SolverInput> got;
    AppOptions o;
    o.load_settings = [] {
        Settings s;
        s.solver_cores = 6;
        s.algorithm = Algorithm::Dcfr;
        s.solver_device = SolverDevice::Gpu;
        return s;
    };
    // Records the request and returns a handle with no thread behind it. The sending end is
    // destroyed on return, so no event is ever delivered.
    o.spawn = [&](SolverInput in) -> Result<SolveHandle> {
        got = in;
        auto [tx, rx] = Channel<SolverEvent>::make();
        return SolveHandle{std::move(rx), SolverEvent{}, std::chrono::steady_clock::now(),
                           std::make_shared<std::atomic<bool>>(false), std::make_shared<OutcomeSlot>()};
    };
    SolverApp app(o);
    app.tree_config.starting_pot = 2000;
    app.tree_config.bucket_fallback = false;
    // The turn card is set on purpose: the request's `flop` must still hold just the first three
    // cards.
    app.board = {card("Ks"), card("7d"), card("2c"), card("9h"), std::nullopt};
    app.oop_range[3] = 1, app.ip_range[7] = 0.25f;
    // A leftover error from an earlier solve must not survive the new start.
    app.last_event = ev(SolverEvent::Error{"old"});
    app.begin_solve();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->config, app.tree_config);
    EXPECT_FALSE(got->br_interval);
    EXPECT_EQ(got->oop_range[3], 1.0f);
    EXPECT_EQ(got->ip_range[7], 0.25f);
    EXPECT_EQ(got->cores, 6u);
    EXPECT_EQ(got->algorithm, Algorithm::Dcfr);
    EXPECT_FALSE(got->allow_compress_fallback);
    EXPECT_FALSE(got->allow_bucket_fallback);
    EXPECT_FALSE(got->batch);
    EXPECT_EQ(got->device, SolverDevice::Gpu);
    EXPECT_EQ(got->flop, (std::array<poker_eval::Card, 3>{card("Ks"), card("7d"), card("2c")}));
    EXPECT_TRUE(app.last_event.is<SolverEvent::Idle>());  // no Reset while the first event is pending
    ASSERT_TRUE(app.solve);
    // Copying the shared pointer keeps the flag readable after the second start has replaced the
    // handle that owned it.
    auto first = app.solve->cancel;
    app.begin_solve();  // a second start cancels the first before dropping it
    EXPECT_TRUE(first->load());
    app.reset_solve();
    EXPECT_FALSE(app.solve);
}

TEST(SolvePanel, AFailedSpawnBecomesAnErrorEventAndTheStatusCardSaysFailed) {
    AppOptions o = Harness::options();
    o.spawn = [](SolverInput) -> Result<SolveHandle> { return err_text("the solve thread could not start"); };
    Harness h(std::move(o));
    h.app.board = {card("Ks"), card("7d"), card("2c"), std::nullopt, std::nullopt};
    h.app.oop_range[3] = 1, h.app.ip_range[7] = 1;
    // Clicks find their target by the label drawn in a frame, so the window is drawn before the
    // button is pressed.
    h.frames(2);
    h.click("▶  Run Solve");
    const auto* e = h.app.last_event.get<SolverEvent::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, "the solve thread could not start");
    EXPECT_NE(probe().find("footer: Failed"), nullptr);
    const ProbeItem* st = probe().find("status: Failed · the solve thread could not start");
    ASSERT_NE(st, nullptr);
    // The hover carries the error's full text, which the headline may have shortened.
    EXPECT_EQ(st->hover, "the solve thread could not start");
    EXPECT_NE(probe().find("Reset"), nullptr);
}

TEST(SolvePanel, BoardPickerFocusUsedAndLockedRules) {
    AppOptions o;
    o.load_settings = [] { return Settings{}; };
    SolverApp app(o);
    app.board_picker_open = true;
    app.board[1] = card("Qh");
    app.board_picker_slot = 0;
    app.pick_board_card(card("Ks"));
    EXPECT_EQ(app.board_picker_slot, 2u);  // flop 1 filled, flop 2 taken: on to flop 3
    // Filling the last slot leaves nothing after it, so the search restarts at the front: slots 0
    // and 1 are taken, which gives 2.
    app.board_picker_slot = 4;
    app.pick_board_card(card("2c"));
    EXPECT_EQ(app.board_picker_slot, 2u);  // the river filled: the first empty slot
    app.pick_board_card(card("Ks"));        // used: nothing
    EXPECT_FALSE(app.board[2]);
    app.pick_board_card(card("7d"));
    EXPECT_EQ(app.board_picker_slot, 3u);
    app.pick_board_card(card("9s"));
    EXPECT_FALSE(app.board_picker_open);  // the last empty slot closes the window
    // A held solution locks the flop, counts its flop as used, and Reset board keeps it.
    app.game = norvik::testing::solve_small_spot(norvik::testing::small_solver_input(3));
    EXPECT_TRUE(app.flop_locked());
    // Read from the game because the board still holds the cards picked above, which are not the
    // solved flop.
    std::array<poker_eval::Card, 3> flop{app.game->board[0], app.game->board[1], app.game->board[2]};
    reset_board(app);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(app.board[i], flop[i]);
    EXPECT_FALSE(app.board[3]);
    EXPECT_TRUE(app.used_cards()[flop[0]]);
    app.board_picker_slot = 0;
    // The same card is accepted for the turn further down, so this refusal comes from the lock and
    // not from the card being used.
    app.pick_board_card(card("As"));
    EXPECT_EQ(app.board[0], flop[0]);  // locked
    app.board_picker_slot = 3;
    app.pick_board_card(flop[1]);      // a turn of the solved flop is refused
    EXPECT_FALSE(app.board[3]);
    app.pick_board_card(card("As"));
    EXPECT_EQ(app.board[3], card("As"));
    EXPECT_TRUE(app.game.has_value());
}

TEST(SolvePanel, AScriptedUserPicksAFlopRunsTheSolveAndSeesItSolved) {
    Harness h;
    auto in = norvik::testing::small_solver_input(2000);
    h.app.tree_config = in.config;
    // Copied element by element since the setup and the solver input keep ranges in different
    // containers.
    h.app.oop_range.assign(in.oop_range.begin(), in.oop_range.end());
    h.app.ip_range.assign(in.ip_range.begin(), in.ip_range.end());
    h.app.settings.solver_cores = 2;
    h.frames(2);
    h.click("Edit");
    ASSERT_TRUE(h.app.board_picker_open);
    // Each pick moves the picker to the next empty slot, so three clicks fill the flop in order.
    for (const char* c : {"Ks", "7d", "2c"}) h.click(c);
    EXPECT_EQ(h.app.board[0], card("Ks"));
    EXPECT_EQ(h.app.board[2], card("2c"));
    h.click("Done");
    EXPECT_FALSE(h.app.board_picker_open);
    h.app.tree_config.target_exploit_pct = 1.0f;  // the Target field's value (typing is covered by the field tests)
    h.click("▶  Run Solve");
    ASSERT_TRUE(h.app.solve);
    EXPECT_EQ(probe().find("Reset"), nullptr);
    // Latched inside the predicate because Finished replaces Progress in `last_event`. A timeout
    // is not checked here; it surfaces at the null check on the Finished event.
    bool progress = false;
    frames_until(h, [&] {
        progress = progress || h.app.last_event.is<SolverEvent::Progress>();
        return h.app.last_event.is<SolverEvent::Finished>();
    });
    // One more frame redraws the labels from the final event before the probe is searched.
    h.frame();
    EXPECT_TRUE(progress);
    const auto* f = h.app.last_event.get<SolverEvent::Finished>();
    ASSERT_NE(f, nullptr);
    EXPECT_LE(f->exploit, 1.0f);
    EXPECT_TRUE(h.app.game);
    EXPECT_NE(probe().find("status: Solved"), nullptr);
    EXPECT_NE(probe().find("✚  New spot"), nullptr);
    EXPECT_NE(probe().find("Reset"), nullptr);
}

TEST(SolvePanel, CancelDuringASolveEndsItWithAGameHandedBack) {
    Harness h;
    // The iteration count is set very high so that the solve is still running when Cancel is
    // clicked.
    auto in = norvik::testing::small_solver_input(100000);
    h.app.tree_config = in.config;
    h.app.oop_range.assign(in.oop_range.begin(), in.oop_range.end());
    h.app.ip_range.assign(in.ip_range.begin(), in.ip_range.end());
    h.app.board = {card("Ks"), card("7d"), card("2c"), std::nullopt, std::nullopt};
    h.frames(2);
    h.click("▶  Run Solve");
    // Waiting for Progress makes the cancel land during the iterations and not while the tree is
    // being built.
    ASSERT_TRUE(frames_until(h, [&] { return h.app.last_event.is<SolverEvent::Progress>(); }));
    h.click("■  Cancel");
    // The game can be handed over a frame before the final event is drained: wait for both.
    frames_until(h, [&] { return h.app.game.has_value() && h.app.last_event.is<SolverEvent::Finished>(); });
    EXPECT_TRUE(h.app.game);
    // A cancelled solve ends as Finished, not as Error, and its partial result stays usable as a
    // held game.
    EXPECT_TRUE(h.app.last_event.is<SolverEvent::Finished>());
}

TEST(SolvePanel, ARangeCardOpensTheEditorOnItsPlayer) {
    Harness h;
    h.frames(2);
    h.click("IP range");
    h.frames(2);
    EXPECT_TRUE(h.app.range_editor_open);
    // Players are indexed with OOP as 0 and IP as 1.
    EXPECT_EQ(h.app.range_editor.editing_player, 1);
}
