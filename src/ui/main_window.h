// The main window frame, drawn once per frame after the channels are drained: the theme and
// text sizes, the zoom to the window, the global shortcuts, the 48-point top bar and the
// 28-point bottom strip, the panels of the current tab, the floating windows whose flags
// are set and the status toast. Panels whose content comes later draw an empty frame of
// their own size, so the layout is right from the start.
#pragma once

#include "src/app/solver_app.h"
#include "src/ui/fonts.h"

#include <optional>

namespace norvik::ui {

struct UiContext {
    FontSet fonts;
    RepaintRequests* repaint = nullptr;
    Instant now{};
    // A zoom the window asks for; the host rebakes the fonts between frames.
    std::optional<float> wanted_zoom;
};

void show_main_window(SolverApp& app, UiContext& ui);

// The zoom that follows the window (points × zoom), or nothing when it stays.
std::optional<float> window_zoom(float width_points, float height_points, float zoom, float scale_base);

// The global shortcuts of one frame (Ctrl+N, J, M, E, S), in that order.
struct Shortcuts {
    bool new_spot = false, jobs = false, multi_job = false, export_ = false, save = false;
};
void apply_shortcuts(SolverApp& app, const Shortcuts& keys, Instant now);

// Clears an expired toast; else the seconds until it expires.
std::optional<double> toast_remaining(SolverApp& app, Instant now);

// Layout rectangles of the tab's panels (points), for drawing and tests.
struct PanelRect {
    const char* id;
    float x0, y0, x1, y1;
};
std::vector<PanelRect> panel_layout(TopTab tab, float width, float height);

constexpr float kTopBarHeight = 48.0f;
constexpr float kBottomStripHeight = 28.0f;

}  // namespace norvik::ui
