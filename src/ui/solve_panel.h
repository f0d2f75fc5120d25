// The Solver tab's solving pieces: the solve-controls footer (Run, Cancel, New spot, Reset,
// bar and status line), the SOLVER card's figures, the board slots with the Select Board
// window, and the live status row of the bottom strip. What each shows is a pure function
// of the application object, tested as tables; the drawing only renders those results.
#pragma once

#include "src/app/solver_app.h"
#include "src/app/theme.h"

#include <optional>
#include <string>

namespace norvik::ui {

struct UiContext;

struct FooterState {
    std::string word;
    std::string detail;
    float fraction = 0;
    bool operator==(const FooterState&) const = default;
};
FooterState solve_footer_state(const SolverEvent& e, uint32_t max_iter);

enum class ActionBarKind : uint8_t { Cancel, RunSolve, NewSpot };
ActionBarKind action_bar_kind(const SolverApp& app);
// "Reset" is offered once the last event is Finished or Error.
bool solve_ended(const SolverEvent& e);

struct Headline {
    Rgba color;
    std::string text;
    std::optional<std::string> detail;
    bool active = false;
};
Headline status_headline_for(const SolverApp& app);
// The short reason of a CPU fallback; the first matching rule wins.
std::string short_fallback_reason(std::string_view reason);
// "{}/{}" of the cores in use and the logical processors.
std::string cores_text(uint64_t solver_cores, unsigned logical);
// The first line of a message, cut to 63 characters and "…".
std::string headline_line(std::string_view message);

void show_solve_controls_panel(SolverApp& app, UiContext& ui);
void show_spot_setup_panel(SolverApp& app, UiContext& ui);
void show_live_solve_status(SolverApp& app, UiContext& ui);
void show_board_picker(SolverApp& app, UiContext& ui);
// "Reset board": empties the slots; a locked flop (solve running or solution held) stays.
void reset_board(SolverApp& app);

}  // namespace norvik::ui
