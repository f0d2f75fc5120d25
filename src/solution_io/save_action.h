// The main window's solution actions that run on the UI thread. Saving assembles the
// stored record from the spot on screen, asks for a path with the save dialog and writes
// the solved game; the outcome goes to the log and the status line.
#pragma once

#include "common/platform/dialogs.h"
#include "gto-engine/src/cfr/solver.h"
#include "poker_eval/card.h"
#include "src/spot/range.h"
#include "src/solution_io/model.h"
#include "src/solve/solver.h"
#include "src/shell/status.h"
#include "src/spot/tree_config.h"

#include <array>
#include <optional>
#include <string>

namespace norvik {

// What "Save Solution as .nrx…" reads of the application object.
struct SaveSolutionView {
    const gto::Solver* solved;  // none: nothing solved yet
    const SolverEvent& last_event;
    const TreeConfig& config;
    const std::array<Range, 2>& ranges;  // OOP first
    const std::string& profile_name;
    const std::array<std::optional<poker_eval::Card>, 3>& flop_slots;
};

// The stored record of the spot on screen: iterations and exploitability from a Finished
// last event, else 0 and NaN.
SolutionMeta solution_meta_for_save(const SaveSolutionView& view);
// "AsKdQh.nrx" when all three flop slots hold a card, else "solution.nrx".
std::string suggested_solution_name(const std::array<std::optional<poker_eval::Card>, 3>& flop_slots);
// The dialog request: title "Save Solution as .nrx", filter "NORVIK Solution" (nrx).
FileDialogRequest save_solution_request(const SaveSolutionView& view);

// Runs the whole action; blocks while the dialog is open and while the file is written.
// Cancelling changes nothing; success and failure are logged and set `status`.
void save_solution_as(const SaveSolutionView& view, FileDialogs& dialogs, StatusMessage& status);

}  // namespace norvik
