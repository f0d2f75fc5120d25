// A test aid: with NORVIK_UI_GALLERY=1 the window shows every shared widget in a floating
// window, once on the panel background and once on the accent bar, so screenshots can be
// checked at the widgets' colours.
#pragma once

#include "src/app/solver_app.h"

namespace norvik::ui {

bool gallery_enabled();
void show_widget_gallery(SolverApp& app);

}  // namespace norvik::ui
