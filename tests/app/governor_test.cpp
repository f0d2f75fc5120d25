/*
 * Drives the display governor, the frame statistics and the repaint helpers with hand-fed times,
 * so no test sleeps. The governor tests step a fake clock and pass in a cumulative error count,
 * and a rise in that count starts a pause. The paint_skip and display_paused flags and
 * gpu_error_count are process-wide, so their values outlive a single test.
 */
#include "src/app/governor.h"

#include <gtest/gtest.h>

using namespace norvik::ui;
using namespace std::chrono_literals;

namespace {
struct FakeClock {
    Instant t = Instant{} + 1000s;
    // The returned function reads t through this, so it sees later advances of t and must not
    // outlive the FakeClock.
    MonotonicClock fn() {
        return [this] { return t; };
    }
};
}  // namespace

// Case and surrounding spaces are ignored. The two readers differ on "01": it turns the frame log
// on but is not the exact value 1.
TEST(Governor, EnvironmentSwitchValues) {
    struct Case {
        const char* value;
        bool frame_log;
        bool one;
    } cases[] = {
        {"TRUE", true, false}, {"yes", true, false}, {"1", true, true},     {" Off ", false, false},
        {"FALSE", false, false}, {"0", false, false}, {"", false, false}, {nullptr, false, false},
        {" 1 ", true, true},   {"01", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_log_value_enabled(c.value), c.frame_log) << (c.value ? c.value : "unset");
        EXPECT_EQ(switch_value_is_one(c.value), c.one) << (c.value ? c.value : "unset");
    }
}

TEST(Governor, FrameStatisticsLineNeedsTwentyFrames) {
    for (uint32_t n : {19u, 20u}) {
        FrameStats s;
        std::optional<std::string> line;
        // The first tick, at 0.5 s, opens the period and the one at 1.5 s closes it. The closing
        // frame counts too, so 19 + 1 reaches the twenty needed.
        for (uint32_t i = 0; i < n; ++i) line = s.tick(0.5 + i * 0.01, 16.0f, 2.0f, "Solver", false, true);
        line = s.tick(1.5, 100.0f, 30.0f, "Jobs", true, true);  // closes the period, frame n + 1
        // 100 ms does not count as worst wall; a CPU time above the wall gives 0 blocked.
        if (n == 19)
            EXPECT_EQ(*line, "[frame] 20 frames · worst cpu 30.0 ms · worst wall 16.0 ms · blocked ~0.0 ms · top_tab=Jobs runner_active=true");
        else
            EXPECT_TRUE(line.has_value());
    }
    // 18 + 1 = 19 frames: the period has run out, but there are too few frames for a line.
    FrameStats few;
    for (int i = 0; i < 18; ++i) few.tick(0.1 * i, 99.9f, 1.0f, "Solver", false, true);
    EXPECT_FALSE(few.tick(1.2, 10, 1, "Solver", false, true).has_value());
    // 99.9 ms still counts as worst wall, and blocked is worst wall minus worst cpu: 99.9 - 1.0 =
    // 98.9.
    FrameStats wall;
    for (int i = 0; i < 20; ++i) wall.tick(0.01 * i, 99.9f, 1.0f, "Solver", false, true);
    EXPECT_NE(wall.tick(1.0, 1, 1, "Solver", false, true)->find("worst wall 99.9 ms · blocked ~98.9 ms"), std::string::npos);
}

TEST(Governor, OneErrorPausesForTwoSecondsWithoutTitleChange) {
    FakeClock clock;
    DisplayGovernor g(clock.t);
    RepaintRequests r;
    auto s = g.step(0, false, clock.fn(), r, "0.9.46 beta");
    EXPECT_TRUE(s.idle);
    EXPECT_FALSE(paint_skip.load());
    s = g.step(1, false, clock.fn(), r, "0.9.46 beta");
    EXPECT_TRUE(s.paused && s.drop_mouse && paint_skip.load() && display_paused.load());
    EXPECT_EQ(r.earliest(), 0.5);
    clock.t += 1900ms;
    // The count is still 1, so this is no new error and the pause keeps its original deadline.
    EXPECT_TRUE(g.step(1, false, clock.fn(), r, "0.9.46 beta").paused);
    clock.t += 100ms;  // at the deadline: paints again and clears it
    s = g.step(1, false, clock.fn(), r, "0.9.46 beta");
    EXPECT_FALSE(s.paused || s.idle);
    EXPECT_FALSE(g.deadline().has_value());
    EXPECT_FALSE(s.title.has_value());
    EXPECT_TRUE(g.step(1, false, clock.fn(), r, "0.9.46 beta").idle);
}

TEST(Governor, ErrorsEverySecondBringTheLowMemoryTitleAndTakeItAway) {
    FakeClock clock;
    DisplayGovernor g(clock.t);
    std::vector<std::pair<double, std::string>> titles;
    uint64_t errors = 0;
    for (int ms = 0; ms <= 16000; ms += 100) {
        // Ten errors, at 0 to 9 s. Each arrives before the previous two-second pause would have
        // ended.
        if (ms % 1000 == 0 && ms < 10000) ++errors;
        RepaintRequests r;
        auto s = g.step(errors, false, clock.fn(), r, "0.9.46 beta");
        if (s.title) titles.push_back({ms / 1000.0, *s.title});
        clock.t += 100ms;
    }
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_DOUBLE_EQ(titles[0].first, 3.1);
    EXPECT_EQ(titles[0].second, "NORVIK 0.9.46 beta - low memory: display paused, work continues");
    EXPECT_DOUBLE_EQ(titles[1].first, 11.1);  // the first idle frame after the last pause (9 s + 2 s)
    EXPECT_EQ(titles[1].second, "NORVIK 0.9.46 beta");
}

// The error count stays 0; the forced flag alone pauses. Each painted frame is followed by a new
// two-second pause one 100 ms step later, hence the 2.1 s spacing.
TEST(Governor, ForcedModePaintsAboutEveryTwoSecondsAndKeepsTheTitle) {
    FakeClock clock;
    DisplayGovernor g(clock.t);
    int painted = 0;
    bool title = false;
    for (int ms = 0; ms < 10000; ms += 100) {
        RepaintRequests r;
        auto s = g.step(0, true, clock.fn(), r, "v");
        if (!s.paused) ++painted;
        if (s.title) title = true;
        clock.t += 100ms;
    }
    EXPECT_EQ(painted, 4);  // at 2.0, 4.1, 6.2 and 8.3 s
    EXPECT_TRUE(title);
    EXPECT_TRUE(g.low_memory_title_shown());
    // The loop ends inside a pause, so the shared flags are cleared for whatever runs next in this
    // process.
    paint_skip = false;
    display_paused = false;
}

TEST(Governor, BackgroundRepaintDelays) {
    struct Case {
        bool work, queue, paused;
        std::optional<double> delay;
    } cases[] = {
        {false, false, false, std::nullopt}, {true, false, false, 0.1}, {true, true, false, 0.05},
        {true, false, true, 1.0},            {false, true, false, 0.05}, {false, true, true, 1.0},
    };
    // Queued work asks for the shorter delay even beside running work, and a pause stretches
    // either to 1 s.
    for (const auto& c : cases)
        EXPECT_EQ(background_repaint_delay({c.work, c.queue}, c.paused), c.delay) << c.work << c.queue << c.paused;
    RepaintRequests r;
    r.after(3600);
    r.after(0.1);
    r.after(1.0);
    EXPECT_EQ(r.earliest(), 0.1);
}

TEST(Governor, UncapturedErrorsAreCountedEveryTime) {
    // Compared with a starting value because the counter is shared by the whole process.
    uint64_t before = gpu_error_count.load();
    for (int i = 0; i < 150; ++i) on_gpu_uncaptured_error("lost");
    EXPECT_EQ(gpu_error_count.load(), before + 150);
}
