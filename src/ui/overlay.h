// The progress overlay's body: header with dot, title and percentage, stat cells, detail,
// bar and the "click to open" line; the whole area is one click target. Pure geometry
// (cell width, bar fill) is exposed for tests.
#pragma once

#include "src/app/overlay_state.h"
#include "src/app/theme.h"

namespace norvik::ui {

// Stat column width for an available width (non-finite counts as 640).
float overlay_stat_width(float available);
// The bar's fill width for a fraction and a track width; 0 when it would be ≤ 1.
float overlay_fill_width(float fraction, float width);
// The dot: accent while active, amber when paused.
Rgba overlay_dot_color(bool active);

void show_progress_overlay_body(const OverlaySnapshot& s, bool& clicked);
// Fills the overlay window with its panel and the body; true when it was clicked.
bool show_progress_overlay();

}  // namespace norvik::ui
