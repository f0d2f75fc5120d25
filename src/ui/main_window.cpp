/*
 * Draws the main window for one frame and keeps the rules that need no drawing (zoom, shortcuts,
 * toast age, panel rectangles) in functions of their own. show_main_window installs the style
 * first, because the bars copy it and put it back, then leaves a zoom wish in the UiContext.
 * Shortcuts act on SolverApp before its tab is read for the layout, so a tab chosen by key appears
 * in the same frame. Panel and bar bodies are callbacks run between Begin and End. Floating
 * windows and the toast follow from flags and status that earlier steps may have changed.
 */
#include "src/ui/main_window.h"

#include "src/app/theme.h"
#include "src/ui/gallery.h"
#include "src/ui/probe.h"
#include "src/ui/solve_panel.h"
#include "src/ui/spot_setup.h"
#include "src/ui/strategy_view.h"
#include "src/ui/range_editor_panel.h"
#include "src/ui/top_bar.h"
#include "src/ui/widgets.h"
#include "src/ui/window_hooks.h"

#include <imgui.h>

#include <cmath>

namespace norvik::ui {

namespace {

// The layout is computed anew each frame, so nothing is kept in ImGui's settings file.
// NoBringToFrontOnFocus keeps a clicked panel from rising over the floating windows.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

// Replaces the whole global style, so a change made to it elsewhere lasts only until the next
// frame.
void install_style(const FontSet& fonts) {
    ImGuiStyle s = build_theme_visuals();
    s.ItemSpacing = ImVec2(8, 6);
    s.FramePadding = ImVec2(12, 6);
    s.WindowPadding = ImVec2(0, 0);
    // ImGui 1.86 cannot float scroll bars over the content: bars reserve their width.
    s.ScrollbarSize = 10;
    s.ScrollbarRounding = 4;
    s.GrabMinSize = 12;
    // Lets a panel take its computed rectangle even when that is smaller than ImGui's default
    // minimum of 32 points.
    s.WindowMinSize = ImVec2(1, 1);
    ImGui::GetStyle() = s;
    (void)fonts;
}

// A fixed panel: its fill, its identity, an inner margin; the content comes with its Part.
void panel(const PanelRect& r, Rgba fill, bool edge_right, bool edge_left, const std::function<void()>& content = {}) {
    ImGui::SetNextWindowPos(ImVec2(r.x0, r.y0));
    ImGui::SetNextWindowSize(ImVec2(r.x1 - r.x0, r.y1 - r.y0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin(r.id, nullptr, kPanelFlags);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Both edge lines enter the draw list before the content, so the content paints over them.
    if (edge_right) dl->AddLine(ImVec2(r.x1 - 0.5f, r.y0), ImVec2(r.x1 - 0.5f, r.y1), palette::divider().u32());
    if (edge_left) dl->AddLine(ImVec2(r.x0 + 0.5f, r.y0), ImVec2(r.x0 + 0.5f, r.y1), palette::divider().u32());
    if (content) content();
    // ImGui wants End for every Begin, whatever Begin returned. The pops wait until here, so a
    // window begun inside the content inherits the pushed fill, rounding and border.
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

// A bar across the window (top bar, bottom strip) in the accent-bar variant.
void bar(const char* id, float y, float height, float width, const std::function<void()>& content) {
    ImGui::SetNextWindowPos(ImVec2(0, y));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    // Opened before build_theme_visuals so that the bar's style is built inside the scope, which
    // lasts past the content to the end of the function.
    AccentBarScope on_bar;
    ImGuiStyle saved = ImGui::GetStyle();
    ImGuiStyle bar_style = build_theme_visuals();
    // The bar replaces every style field; only these two spacings are carried over from the
    // installed style.
    bar_style.ItemSpacing = saved.ItemSpacing;
    bar_style.FramePadding = saved.FramePadding;
    bar_style.WindowPadding = ImVec2(16, 0);
    ImGui::GetStyle() = bar_style;
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::bar_bg().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin(id, nullptr, kPanelFlags);
    if (content) content();
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    // Must come after the pops: they write the bar's backed-up values into the current style, and
    // would spoil the saved one if it were already back.
    ImGui::GetStyle() = saved;
}

// The false turns key repeat off, so a held key counts once. Keys are GLFW's own codes, in which
// letters equal their ASCII capitals.
bool key_pressed(int key) { return ImGui::IsKeyPressed(key, false); }

}  // namespace

// Multiplying by the current zoom gives a size that does not depend on it, so the result settles.
// With a base of 1, 2670 × 1590 points at zoom 1 give 1.5; the window then measures 1780 × 1060
// points at 1.5, which gives 1.5 again and returns nothing.
std::optional<float> window_zoom(float w_points, float h_points, float zoom, float scale_base) {
    float w = w_points * zoom, h = h_points * zoom;
    // Written as negated comparisons so that NaN is turned away along with a collapsed window.
    if (!(w > 1) || !(h > 1)) return std::nullopt;
    float sw = w / 1780.0f, sh = h / 1060.0f;
    float s = std::isnan(sw) ? sh : std::min(sw, sh);
    s *= scale_base;
    s = std::clamp(s, 0.6f, 2.5f);
    // The dead band stops rounding differences from asking for new fonts frame after frame.
    if (std::fabs(s - zoom) > 0.005f) return s;
    return std::nullopt;
}

// new_spot runs first, so export and save test app.game as it left it. With J and M in one frame,
// the Multi Job pane wins.
void apply_shortcuts(SolverApp& app, const Shortcuts& k, Instant now) {
    if (k.new_spot) app.new_spot();
    if (k.jobs) app.tab = TopTab::Jobs, app.jobs_pane = JobsPane::Queue;
    // The Multi Job builder's defaults come with the Jobs tab.
    if (k.multi_job) app.tab = TopTab::Jobs, app.jobs_pane = JobsPane::MultiJob;
    if (k.export_ && !app.game) app.set_status("Nothing to export yet — solve a spot first.", norvik::StatusKind::Warning, now);
    if (k.export_ && app.game) app.export_solution(now);
    if (k.save && !app.game) app.set_status("Nothing to save yet — solve a spot first.", norvik::StatusKind::Warning, now);
    if (k.save && app.game) app.save_solution(now);
}

// Callers may read app.status only when a value comes back, since expiry resets it. Age is cut to
// whole seconds for the test: 3.9 s counts as 3 and leaves 0.1 s, while 4.0 s clears the toast.
std::optional<double> toast_remaining(SolverApp& app, Instant now) {
    if (!app.status) return std::nullopt;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - app.status->set_at).count();
    if (whole >= 4) {
        app.status.reset();
        return std::nullopt;
    }
    return 4.0 - std::chrono::duration<double>(now - app.status->set_at).count();
}

// The panels fill the space between the two bars from left to right, and the last one stretches to
// the window's edge. At 1780 × 1060 the strategy view spans x 886 to 1780 and y 48 to 1032.
std::vector<PanelRect> panel_layout(TopTab tab, float w, float h) {
    float top = kTopBarHeight, bottom = h - kBottomStripHeight;
    switch (tab) {
        case TopTab::Solver:
            return {{"##solve_controls", 0, top, 403, bottom},
                    {"##spot_setup", 403, top, 886, bottom},
                    {"##strategy_view", 886, top, w, bottom}};
        case TopTab::Jobs: return {{"##jobs_tab", 0, top, w, bottom}};
        case TopTab::Library: return {{"##library_sidebar", 0, top, 320, bottom}, {"##library_export", 320, top, w, bottom}};
        case TopTab::Preflop: return {{"##preflop_sidebar", 0, top, 320, bottom}, {"##preflop_view", 320, top, w, bottom}};
    }
    return {};
}

// Belongs between ImGui's NewFrame and Render. ui.now serves as the one clock for the shortcuts
// and the toast.
void show_main_window(SolverApp& app, UiContext& ui) {
    ImGuiIO& io = ImGui::GetIO();
    // 1. Style, rebuilt from the palette every frame.
    install_style(ui.fonts);
    float W = io.DisplaySize.x, H = io.DisplaySize.y;
    // 2. Zoom to the window.
    if (app.settings.scale_with_window)
        if (auto z = window_zoom(W, H, app.zoom, app.settings.ui_scale_base)) ui.wanted_zoom = *z;
    // 3. Shortcuts (the command modifier is Ctrl on Linux).
    if (io.KeyCtrl) {
        // Filled by position, so this order must match the fields of Shortcuts.
        Shortcuts k{key_pressed('N'), key_pressed('J'), key_pressed('M'), key_pressed('E'), key_pressed('S')};
        apply_shortcuts(app, k, ui.now);
    }
    // 4. Top bar; its content (tabs, menus, status cluster) is drawn by the top-bar module.
    bar("##top_bar", 0, kTopBarHeight, W, [&] { show_top_bar(app, ui); });
    // 5. Bottom strip; the live solve status fills it with the spot-setup module.
    bar("##bottom_strip", H - kBottomStripHeight, kBottomStripHeight, W, [&] { show_live_solve_status(app, ui); });
    // 6. Tab panels.
    auto rects = panel_layout(app.tab, W, H);
    for (size_t i = 0; i < rects.size(); ++i) {
        Rgba fill = (app.tab == TopTab::Solver && i == 0) ? palette::sidebar_bg() : palette::bg();
        // Each panel but the last draws the divider on its right, so neighbours share a single
        // line.
        bool side = i + 1 < rects.size();
        // Stays empty on the other tabs, where panel draws just the frame. Capturing by reference
        // works because panel calls it before returning.
        std::function<void()> content;
        if (app.tab == TopTab::Solver && i == 0) content = [&] { show_solve_controls_panel(app, ui); };
        if (app.tab == TopTab::Solver && i == 1) content = [&] { show_spot_setup_panel(app, ui); };
        if (app.tab == TopTab::Solver && i == 2) content = [&] { show_strategy_view(app, ui); };
        panel(rects[i], fill, side, false, content);
    }
    // Lines under the top bar and over the bottom strip.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    // The foreground list is painted after all windows, so these lines also cross the floating
    // ones.
    fg->AddLine(ImVec2(0, kTopBarHeight - 0.5f), ImVec2(W, kTopBarHeight - 0.5f), palette::divider().u32());
    fg->AddLine(ImVec2(0, H - kBottomStripHeight + 0.5f), ImVec2(W, H - kBottomStripHeight + 0.5f), palette::divider().u32());
    if (gallery_enabled()) show_widget_gallery(app);
    // 7. Floating windows: one Escape closes every window that closes on it; their bodies
    // come with their modules.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        // Cleared before the windows are drawn, so they vanish in this same frame.
        app.board_picker_open = app.import_range_open = app.save_profile_open = false;
        app.range_editor_open = app.settings_open = false;
    }
    // While the flop is locked, a picker aimed at slots 0 to 2 is closed before it can be drawn;
    // later slots stay open to it.
    if (app.board_picker_open && app.flop_locked() && app.board_picker_slot <= 2) app.board_picker_open = false;
    if (app.board_picker_open) show_board_picker(app, ui);
    if (app.range_editor_open) show_range_editor(app, ui);
    if (app.import_range_open) show_import_range(app);
    if (app.save_profile_open) show_save_profile_window(app, ui);
    // 8. Status toast.
    if (auto remaining = toast_remaining(app, ui.now)) {
        // An idle loop would sleep past the expiry and leave the toast standing, so a frame is
        // requested for that moment.
        if (ui.repaint) ui.repaint->after(*remaining);
        // Indexed by the numeric value of StatusKind, so the rows must keep the enum's order.
        static const struct {
            const char* icon;
        } icons[] = {{"✓"}, {"⚠"}, {"✗"}};
        Rgba text, fill;
        // A new StatusKind needs a case here as well as a row in icons.
        switch (app.status->kind) {
            case norvik::StatusKind::Success: text = palette::on_accent(), fill = palette::accent(); break;
            case norvik::StatusKind::Warning: text = Rgba{0, 0, 0, 255}, fill = Rgba{212, 167, 62, 255}; break;
            case norvik::StatusKind::Error: text = Rgba{255, 255, 255, 255}, fill = Rgba{196, 58, 82, 255}; break;
        }
        // The pivot (1, 1) pins the lower right corner, so longer text grows up and to the left.
        // It sits 12 points above the 28-point strip.
        ImGui::SetNextWindowPos(ImVec2(W - 24, H - 40), ImGuiCond_Always, ImVec2(1, 1));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
        // The installed style has no window padding, so the toast brings its own.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 10));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        // NoInputs lets clicks through to what lies beneath, and the Tooltip flag keeps the toast
        // in front of ordinary windows.
        ImGui::Begin("##status_toast", nullptr,
                     kPanelFlags | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_Tooltip);
        show_status_line(icons[int(app.status->kind)].icon, text, app.status->text, ui.fonts.button, ui.fonts.small);
        ImGui::End();
        ImGui::PopStyleVar(3);
        ImGui::PopStyleColor();
    }
}

}  // namespace norvik::ui
