// Starting a child process without a shell: posix_spawn with an argument vector and an
// explicit environment, standard output captured through a pipe and read to its end
// before the child is waited for (so a child that writes much never blocks on a full
// pipe), standard input and error on /dev/null.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvik {

struct ChildOutcome {
    std::optional<int> exit_code;  // nothing when a signal ended the child
    std::string out;               // everything it wrote to standard output
};

// Runs `exe` with `args` (argument 0 is the executable's path) and the parent's
// environment with `set_env` ("NAME=value") entries replacing or adding variables.
// Blocks until the child ends. Errors: the system's text for a pipe or spawn failure.
Result<ChildOutcome> run_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& set_env);

// This program's own executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace norvik
