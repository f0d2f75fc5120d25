// Where a job keeps the solution file of one flop: the job's output folder joined with its
// naming pattern, "<board>" replaced by the flop in a fixed card order, plus ".nrx". The
// fixed order makes every writing of one flop name the same file. The name is refused when
// it would put the file outside the output folder, and a flop whose numbers are no three
// distinct cards is refused too, so either becomes that flop's error rather than a stray
// file or a crash.
#pragma once

#include "common/result.h"
#include "src/spot/jobs.h"

#include <filesystem>
#include <string>

namespace norvik {

// The flop's cards by rank ascending, equal ranks with the higher suit first (s, h, d, c):
// AsKdQh is "QhKdAs", 2s2d2h is "2s2h2d". The flop must be valid (validate_flop).
std::string board_output_text(const JobFlop& flop);

// output_folder / (naming_pattern with every "<board>" replaced) + ".nrx". Errors: the
// flop's validate_flop error, or "naming pattern '{}' would put the solution file outside
// the output folder" when the name holds a path separator ("/" or "\") or a NUL byte.
Result<std::filesystem::path> board_output_path(const Job& job, const JobFlop& flop);

}  // namespace norvik
