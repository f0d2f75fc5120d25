// The --reexport-norvik command-line mode: one solution file, or every .nrx file of a
// folder, exported into an output folder. The batch export runs it as a child process and
// reads its one standard-output line, "REEXPORT_OK river_trees={}", and its exit code.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvik {

// `args` is the whole command line (the mode word anywhere in it). Logs every outcome;
// prints the REEXPORT_OK line only for a single file. The river-tree count (single file)
// or the number exported (folder), or an error when anything failed.
Result<uint64_t> run_reexport_mode(const std::vector<std::string>& args);

}  // namespace norvik
