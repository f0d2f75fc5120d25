// What a saved solution of a job records about it: the job's tree settings, its two range
// texts and its name, plus the iterations and exploitability the solve actually reached.
// Kept apart from jobs.h so the job records do not depend on the solution file types.
#pragma once

#include "src/spot/jobs.h"
#include "src/solution_io/model.h"

#include <cstdint>

namespace norvik {

// The record of a solution saved for `job`: format marker 1, the given iteration count and
// exploitability (percent of the pot), the job's TreeConfig and range texts, and the job's
// name as the profile name. Never fails.
SolutionMeta tree_config_with_result(const Job& job, uint32_t iterations, float exploitability);

}  // namespace norvik
