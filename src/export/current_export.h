// Export of the solved spot on screen, from the window's Solution menu and its shortcut.
//
// The game held in memory is written as a JSON spot folder (the `export_format` setting is
// not consulted) into a folder the user names in a save dialog. The walk and the metadata
// take the flop from the solved game and the iterations from the solve that produced it,
// never from a spot setup edited since. Runs on the caller's thread, from the dialog to the
// status message.
#pragma once

#include "common/platform/dialogs.h"
#include "gto-engine/src/cfr/solver.h"
#include "poker_eval/card.h"
#include "src/shell/status.h"
#include "src/solve/solver.h"
#include "src/spot/range.h"
#include "src/spot/tree_config.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace norvik {

struct CurrentExportView {
    const gto::Solver* solved;  // none: nothing solved yet
    const SolverEvent& last_event;  // a Finished event names the iterations that ran
    const TreeConfig& config;
    const std::array<Range, 2>& ranges;  // OOP first
    const std::string& profile_name;
    const std::array<std::optional<poker_eval::Card>, 5>& board_slots;  // flop, turn, river
    const std::optional<std::filesystem::path>& profiles_folder;
};

// "{board}_{profile}": the flop's card texts joined and lower-cased ("noboard" without a
// flop), and the profile name with spaces as underscores, lower-cased.
std::string default_export_name(const std::array<std::optional<poker_eval::Card>, 3>& flop,
                                const std::string& profile_name);
// The spot folder's name from the chosen path: its stem with trailing ".gz" and then ".json"
// removed, case kept; "spot" when the stem is missing or not UTF-8.
std::string current_export_base_name(const std::filesystem::path& chosen);
// The dialog: "Export solution (name becomes the output folder)", no filter, the default
// name, and the profiles folder as the start when the settings name one.
FileDialogRequest export_solution_request(const CurrentExportView& view);

// Runs the whole action; blocks while the dialog is open and while the folder is written.
// Cancelling changes nothing; success and failure are logged and set `status`.
void export_current_solution(const CurrentExportView& view, FileDialogs& dialogs, StatusMessage& status);

}  // namespace norvik
