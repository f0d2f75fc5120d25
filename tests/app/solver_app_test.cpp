/*
 * Drives SolverApp one frame at a time and checks how it takes in the results of background work.
 * A test starts a real solve or gives the app the receiving end of a channel, then sends messages
 * or closes the sender and runs frame(), during which the app reads what has arrived. A solve or
 * runner whose channel closes without a final message counts as failed. Process exit is a callback
 * here, so an exit can be counted without ending the test.
 */
#include "src/app/solver_app.h"

#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace norvik;

namespace {
AppOptions test_options(std::function<void()> on_exit = {}) {
    AppOptions o;
    // Plain default settings keep the tests independent of what is saved on the machine.
    o.load_settings = [] { return Settings{}; };
    o.exit_process = std::move(on_exit);
    return o;
}

void frame(SolverApp& app, double t = 0) {
    FrameHost host;
    host.input_time = t;
    app.begin_frame(host);
    app.end_frame(host, {});
}
}  // namespace

TEST(SolverAppFrame, ASolveStartedThroughTheDriverIsHandedBack) {
    SolverApp app(test_options());
    app.node_view_wait = std::chrono::minutes(1);  // the root's view within the hand-back's frame
    // Browsing state of an older tree. It has to be gone once the new game arrives, since its path
    // and cache count would not fit the new tree.
    app.browsed_line.push_back(gto::ActionEdge{});
    app.browser_cache_entries = 3;
    ASSERT_TRUE(app.start_solve(norvik::testing::small_solver_input(4)).ok());
    app.browsed_line.push_back(gto::ActionEdge{});  // browsed in the old tree while it solves
    // Generous: the sanitizer build on a loaded machine is many times slower.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // The driver stores the game before it sends Finished: both are waited for.
    while (!(app.game && !app.solve) && std::chrono::steady_clock::now() < deadline) {
        frame(app);
        // Gives the solver time to run instead of spinning through frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(app.game.has_value());
    EXPECT_FALSE(app.solve.has_value());
    EXPECT_TRUE(app.browsed_line.empty());
    EXPECT_EQ(app.browser_cache_entries, 0u);
    EXPECT_FALSE(app.renavigate);  // step 13 of the same frame walked to the new root
    ASSERT_TRUE(app.current_node.has_value());
    EXPECT_FALSE(app.current_node->actions.empty());
    EXPECT_FALSE(app.status.has_value());  // no duplicate-card warning
}

TEST(SolverAppFrame, AChannelClosedWithoutAResultIsAFailedSolve) {
    SolverApp app(test_options());
    // The test holds the sender, so it decides when the channel closes. The handle is built by
    // hand and no solver runs behind it.
    auto [tx, rx] = Channel<SolverEvent>::make();
    tx.send(SolverEvent{SolverEvent::Progress{}});
    app.solve = SolveHandle{std::move(rx), {}, std::chrono::steady_clock::now(), std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<OutcomeSlot>()};
    frame(app);
    // A progress message on an open channel leaves the solve running.
    EXPECT_TRUE(app.solve.has_value());
    EXPECT_TRUE(app.last_event.is<SolverEvent::Progress>());
    tx.close();
    frame(app);
    EXPECT_FALSE(app.solve.has_value());
    ASSERT_TRUE(app.status.has_value());
    EXPECT_EQ(app.status->text, "The solver stopped unexpectedly without producing a result.");
    EXPECT_EQ(app.status->kind, StatusKind::Error);
}

TEST(SolverAppFrame, ARunnerThatDiesIsAFinishedFailedRunAndAsksForARescan) {
    SolverApp app(test_options());
    auto [tx, rx] = Channel<RunnerMessage>::make();
    app.runner = RunnerHandle{std::move(rx), {}};
    // Both messages wait before the first frame. A done count of 2 shows that one frame reads all
    // that has arrived, not just one message.
    tx.send({RunnerMessage::Kind::Running, 1, 4, 0, {}});
    tx.send({RunnerMessage::Kind::Running, 2, 4, 0, {}});
    frame(app);
    EXPECT_TRUE(app.runner_status.active());
    EXPECT_EQ(app.runner_status.done, 2u);
    // Progress alone asks for no rescan. Only the end of the run does, even when it failed.
    EXPECT_FALSE(app.jobs_rescan);
    tx.close();
    frame(app);
    EXPECT_EQ(app.runner_status.kind, RunnerMessage::Kind::Failed);
    EXPECT_TRUE(app.jobs_rescan);
    EXPECT_FALSE(app.runner.has_value());
}

TEST(SolverAppFrame, OnlyTheLatestUpdateMessageCounts) {
    SolverApp app(test_options());
    auto [tx, rx] = Channel<UpdateState>::make();
    app.update_rx = std::move(rx);
    // Both arrive within one frame, so the later Downloading replaces the failure and the app goes
    // on listening.
    tx.send({UpdateState::Kind::Failed, "x"});
    tx.send({UpdateState::Kind::Downloading, ""});
    frame(app);
    EXPECT_EQ(app.update_state.kind, UpdateState::Kind::Downloading);
    EXPECT_TRUE(app.update_rx.has_value());
    // UpToDate is a final state, so the app drops the receiver.
    tx.send({UpdateState::Kind::UpToDate, ""});
    frame(app);
    EXPECT_FALSE(app.update_rx.has_value());
}

TEST(SolverAppFrame, AnInstallingUpdateWaitsForARunningSolve) {
    // Declared before the app so that it outlives the callback's owner, and atomic because the
    // callback may come from another thread.
    std::atomic<int> exits{0};
    SolverApp app(test_options([&] { ++exits; }));
    // The sender must stay alive here: a closed channel would end the solve and the exit would no
    // longer have to wait.
    auto [stx, srx] = Channel<SolverEvent>::make();
    app.solve = SolveHandle{std::move(srx), {}, std::chrono::steady_clock::now(), std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<OutcomeSlot>()};
    auto [tx, rx] = Channel<UpdateState>::make();
    app.update_rx = std::move(rx);
    tx.send({UpdateState::Kind::Installing, ""});
    frame(app);
    EXPECT_TRUE(app.exit_pending);
    EXPECT_FALSE(app.exit_started);
    // Removes the solve that held the exit back, so the next frame can start it.
    app.reset_solve_state();
    frame(app);
    EXPECT_TRUE(app.exit_started);
    // Leaves time for an exit that follows exit_started with a delay. A count of exactly 1 also
    // rules out a second call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(exits.load(), 1);
}

TEST(SolverAppFrame, AProblemReportFailureIsTakenOnce) {
    SolverApp app(test_options());
    auto [tx, rx] = Channel<ReportResult>::make();
    app.report_rx = std::move(rx);
    tx.send({false, "timeout"});
    frame(app);
    EXPECT_EQ(app.report_status, ReportStatus::Failed);
    EXPECT_EQ(app.report_error, "timeout");
    // With the receiver gone, later frames cannot report the same failure again.
    EXPECT_FALSE(app.report_rx.has_value());
}
