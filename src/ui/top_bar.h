// The top bar: brand lock-up, version, update notice, separator, the four tabs and, at the
// right end, the status cluster (SIZING · POT · STACK chips, the gear, "•••" with the
// application menu). Drawn inside the 48-point bar with ON_ACCENT_BAR raised; the menu panel
// lowers it for its own content. Label rules are pure and tested on their own.
#pragma once

#include "src/app/solver_app.h"
#include "src/ui/widgets/buttons.h"

#include <optional>
#include <string>

namespace norvik::ui {

struct UiContext;

void show_top_bar(SolverApp& app, UiContext& ui);
void show_top_bar_status(SolverApp& app, UiContext& ui, float right_edge);

// The SIZING chip's value and hover text: the name, or its first 17 characters and "…"
// past 18 characters (the full name then becomes the hover text).
struct SizingText {
    std::string value;
    std::optional<std::string> hover;
};
SizingText sizing_chip_text(const std::string& profile_name);
// The Jobs tab badge: the unfinished jobs of a running or paused run.
std::optional<uint64_t> jobs_badge(const RunnerStatus& status);

Response layout_caption_value(std::string_view caption, std::string_view value);
void dot_separator();

// The application menu (its entries and drop-downs).
void show_menu_bar(SolverApp& app, UiContext& ui);
void show_solution_menu(SolverApp& app, UiContext& ui);
// The Range drop-down: open a range file, save the edited range, choose the ranges folder.
void show_range_file_menu(SolverApp& app, UiContext& ui);
// The Bet sizing drop-down: open a profile file, save the profile, choose the profiles folder.
void show_profile_file_menu(SolverApp& app, UiContext& ui);

// The update entry's label and enabled state per update state.
struct UpdateEntry {
    std::string label;
    bool enabled = true;
};
UpdateEntry update_entry(const UpdateState& state);

}  // namespace norvik::ui
