// The strategy browser in the Solver tab's right-hand slot, in two columns: the node grid
// (or the game tree) in a frame, and beside it the line card with its NEXT rows, STACKS,
// ACTION FREQUENCIES and the INSPECTOR. Drawing only: it reads the application's cached
// node view and frequency cache and changes the line through src/app/browser.h, so
// nothing here walks the solved tree.
#pragma once

#include "src/app/solver_app.h"
#include "src/ui/main_window.h"

namespace norvik::ui {

void show_strategy_view(SolverApp& app, UiContext& ui);

}  // namespace norvik::ui
