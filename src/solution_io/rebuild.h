// Opening a solution file into a live solver: load_solution_file (header, decode and the
// structure check), then the engine's own construction (`from_live`) from the checked
// records. A version-3 file gives byte strategy rows (browse, grade and export; no further
// iterations) and no EVs; a version-2 file gives f32 strategy sums and its stored EV rows.
#pragma once

#include "common/result.h"
#include "gto-engine/src/cfr/solver.h"
#include "src/solution_io/model.h"

#include <filesystem>

namespace poker_eval {
class HandEvaluator;
}

namespace norvik {

struct OpenedSolution {
    gto::Solver solver;
    SolutionMeta meta;
};

// Rebuilds a solver from records that passed validate_loaded_solution: a fresh evaluator,
// no 16-bit storage, no river buckets, no regrets; the byte rows as the strategy store, or
// the f32 rows written into a zeroed one; the EV rows and the iteration counter restored.
// Runs from_live's parallel steps on the calling thread's task arena. Engine refusals
// (and any engine panic) come back as messages. `evaluator` lets a caller that opens many
// files share one set of tables; null builds fresh ones.
Result<gto::Solver> rebuild_solver(LoadedSolution loaded, const poker_eval::HandEvaluator* evaluator = nullptr);

// The whole open: every failure is a message, nothing is kept, every handle is closed.
// The caller computes EVs when the solver's action-value cache has no rows.
Result<OpenedSolution> read_solution_file(const std::filesystem::path& path);

}  // namespace norvik
