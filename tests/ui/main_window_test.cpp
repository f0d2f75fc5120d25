/*
 * Drives the main window through headless frames and checks its layout, zoom, glyph, theme and
 * text helpers directly against literal values. The window tests draw a few frames first, since a
 * label can be clicked only after the probe has recorded it. Each harness frame moves the clock on
 * by 16 ms, which matters where expiry times are checked. The theme flags are global, so the theme
 * test sets the mode before each group of checks and leaves it dark.
 */
#include "tests/ui/harness.h"

#include "src/app/theme.h"
#include "src/ui/fonts.h"
#include "src/ui/probe.h"
#include "src/ui/window_hooks.h"

#include <gtest/gtest.h>
#include <imgui.h>

using namespace norvik;
using namespace norvik::ui;


TEST(MainWindow, TabsSwitchByClickAndShortcut) {
    Harness h;
    h.frames(3);
    EXPECT_EQ(h.app.tab, TopTab::Solver);
    h.click("Library");
    EXPECT_EQ(h.app.tab, TopTab::Library);
    h.key('J', true);
    EXPECT_EQ(h.app.tab, TopTab::Jobs);
    EXPECT_EQ(h.app.jobs_pane, JobsPane::Queue);
    h.key('M', true);
    EXPECT_EQ(h.app.jobs_pane, JobsPane::MultiJob);
    // Ctrl+J would have switched the pane back to Queue, so the unchanged pane shows that the
    // plain key was ignored.
    h.key('J', false);  // without Ctrl nothing happens
    EXPECT_EQ(h.app.jobs_pane, JobsPane::MultiJob);
}

TEST(MainWindow, ExportAndSaveWithoutAGameWarnAndTheToastExpiresOnItsOwnFrame) {
    Harness h;
    h.frames(3);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    // The keys are set by hand because Harness::keys draws a second frame, which would replace the
    // repaint delay read below: 16 ms later it would be near 3.984 and miss the 0.001 tolerance
    // around 4.0.
    io.KeysDown['E'] = io.KeysDown['S'] = true;
    h.frame();
    io.KeysDown['E'] = io.KeysDown['S'] = false;
    io.KeyCtrl = false;
    ASSERT_TRUE(h.app.status.has_value());
    EXPECT_EQ(h.app.status->text, "Nothing to save yet — solve a spot first.");
    EXPECT_EQ(h.app.status->kind, norvik::StatusKind::Warning);
    ASSERT_TRUE(h.last_repaint.has_value());
    EXPECT_NEAR(*h.last_repaint, 4.0, 0.001);
    Instant set = h.app.status->set_at;
    // The limit is exact: at 3999 ms the toast is still there, and at 4000 ms the frame removes
    // it.
    h.now = set + std::chrono::milliseconds(3999);
    h.frame();
    EXPECT_TRUE(h.app.status.has_value());
    h.now = set + std::chrono::seconds(4);
    h.frame();
    EXPECT_FALSE(h.app.status.has_value());
}

TEST(MainWindow, ZoomFollowsTheWindowWithinItsRange) {
    // 3560 × 2120 is twice 1780 × 1060, so the zoom is 2. 8000 × 5000 is more than four times that
    // size and stops at 2.5, while 900 × 600 is about half and stops at 0.6. No value means the
    // zoom is left alone, as when it already fits or the width is under a pixel.
    struct Case {
        float w, h, zoom, base;
        std::optional<float> want;
    } cases[] = {
        {3560, 2120, 1, 1, 2.0f}, {8000, 5000, 1, 1, 2.5f}, {900, 600, 1, 1, 0.6f},
        {1780, 1060, 1, 1, std::nullopt}, {0.5f, 600, 1, 1, std::nullopt}, {1780, 1060, 1, 1.5f, 1.5f},
    };
    for (const auto& c : cases) EXPECT_EQ(window_zoom(c.w, c.h, c.zoom, c.base), c.want) << c.w << "x" << c.h;
}

TEST(MainWindow, PanelsTileTheAreaBetweenTheBars) {
    for (TopTab t : {TopTab::Solver, TopTab::Jobs, TopTab::Library, TopTab::Preflop}) {
        auto rects = panel_layout(t, 1400, 880);
        ASSERT_FALSE(rects.empty());
        EXPECT_EQ(rects.front().x0, 0);
        EXPECT_EQ(rects.back().x1, 1400);
        // Each panel must start exactly where the one before it ends, which rules out both gaps
        // and overlaps.
        for (size_t i = 0; i + 1 < rects.size(); ++i) EXPECT_EQ(rects[i].x1, rects[i + 1].x0);
        for (const auto& r : rects) {
            // The bars take 48 at the top and 28 at the bottom of 880, so panels run from 48 to
            // 852.
            EXPECT_EQ(r.y0, 48);
            EXPECT_EQ(r.y1, 880 - 28);
        }
    }
    EXPECT_EQ(panel_layout(TopTab::Solver, 1400, 880)[0].x1, 403);
    EXPECT_EQ(panel_layout(TopTab::Solver, 1400, 880)[1].x1, 403 + 483);
}

TEST(MainWindow, EveryLabelAndSymbolIsInTheAtlas) {
    Harness h;
    h.frames(3);
    for (const auto& it : probe().items()) EXPECT_TRUE(missing_glyphs(h.ui.fonts.button, it.label).empty()) << it.label;
    const char* symbols = "✓ ✗ ✕ ✚ ⚠ ▶ ▼ ▲ ■ ♠ ♥ ♦ ♣ • · … → ↑ — × ≥ ‘ ’ ² ³ € µ";
    for (ImFont* f : {h.ui.fonts.body, h.ui.fonts.heading, h.ui.fonts.button, h.ui.fonts.monospace, h.ui.fonts.small,
                      h.ui.fonts.mono_small, h.ui.fonts.bold})
        EXPECT_EQ(missing_glyphs(f, symbols), std::vector<unsigned>{});
    EXPECT_EQ(missing_glyphs(h.ui.fonts.body, "\xe4\xb8\x80"), std::vector<unsigned>{0x4E00u});  // the check can fail
}

TEST(MainWindow, ProbeDumpNamesFrameTabAndItems) {
    Harness h;
    h.frames(3);
    auto text = probe().dump(7, "Solver");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\n  \"frame\": 7,\n  \"tab\": \"Solver\",\n  \"items\": [", 0), 0u) << text;
    EXPECT_NE(text.find("\"label\": \"Preflop\""), std::string::npos);
}

TEST(Theme, VariantRulesAndStatusColours) {
    DARK_MODE = true;
    {
        // The scope turns the accent bar colours on until its closing brace, so the braces decide
        // which checks see them.
        AccentBarScope bar;
        EXPECT_EQ(palette::text(), (Rgba{242, 244, 248}));  // dark wins over the bar
    }
    DARK_MODE = false;
    {
        AccentBarScope bar;
        EXPECT_EQ(palette::text(), (Rgba{255, 255, 255}));
        EXPECT_EQ(palette::field_bg(), (Rgba{27, 47, 209}));
        EXPECT_EQ(palette::hover_bg(), (Rgba{18, 32, 160}));
        EXPECT_EQ(palette::raised(), (Rgba{22, 38, 181}));
        EXPECT_EQ(palette::accent(), (Rgba{212, 255, 58}));
        EXPECT_EQ(palette::bg(), (Rgba{255, 255, 255}));  // no bar value: the light one
        EXPECT_EQ(palette::success(), (Rgba{28, 117, 80}));
    }
    EXPECT_FALSE(ON_ACCENT_BAR.load());
    EXPECT_EQ(frame_clear_color(), (std::array<float, 4>{1, 1, 1, 1}));
    DARK_MODE = true;
    EXPECT_EQ(status_kind_colors(ui::StatusKind::Success),
              (StatusColors{{88, 198, 148}, {47, 168, 114, 80}, {47, 168, 114, 22}}));
    EXPECT_EQ(frame_clear_color()[0], 12 / 255.f);
}

TEST(WindowHooks, AltGrPressesBecomeTextAfterTheFramesEvents) {
    auto key = [](int k, bool press, bool alt, bool ctrl, bool shift = false) {
        RawEvent e;
        e.key = k, e.pressed = press, e.alt = alt, e.ctrl = ctrl, e.shift = shift;
        return e;
    };
    // Only the first two events add text: E gives € and Q gives @, even with Shift. The third
    // lacks Ctrl, the fourth is a release and F has no such character. The five events stay in
    // place, so the texts land at 5 and 6 of 7.
    std::vector<RawEvent> ev = {key('E', true, true, true), key('Q', true, true, true, true), key('E', true, true, false),
                                key('E', false, true, true), key('F', true, true, true)};
    translate_altgr_keys(ev);
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[5].text, "€");
    EXPECT_EQ(ev[6].text, "@");
}

TEST(WindowHooks, StatusLineCutsByCharacters) {
    std::string a96(96, 'a'), a100(100, 'a');
    std::string e97;
    for (int i = 0; i < 97; ++i) e97 += "é";
    EXPECT_EQ(status_line_text(a96), a96);
    EXPECT_EQ(status_line_text(a100), a96 + "…");
    EXPECT_EQ(status_line_text("one\r\ntwo"), "one");
    EXPECT_EQ(status_line_text("one\ntwo"), "one");
    // Each é takes two bytes, so 96 characters are 192 bytes; a cut at 96 bytes would keep only
    // half of them.
    EXPECT_EQ(status_line_text(e97), e97.substr(0, 96 * 2) + "…");
}
