// The strategy browser in the Solver tab's right-hand slot: the line card, the node grid
// with its mode switch, the action rows to step into and the inspector of one class.
// Drawing only: it reads the application's cached node view and changes the line through
// src/app/browser.h, so nothing here walks the tree.
#pragma once

#include "src/app/solver_app.h"
#include "src/ui/main_window.h"

namespace norvik::ui {

void show_strategy_view(SolverApp& app, UiContext& ui);

}  // namespace norvik::ui
