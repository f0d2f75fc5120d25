// Command-line dispatch: a parser plus a dispatcher. main() searches the arguments for the
// headless modes in their fixed order (--dcfr-sweep, --reexport-norvik, --grade-ev,
// --batch-export); the first found runs and its exit code (0 ok, 1 failure, 2 usage) ends
// the process. Mode messages go to the log, never to the console.
#pragma once

#include "common/result.h"
#include "src/shell/startup.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// Position of the first argument exactly equal to `word` (argument 0 included), or nothing.
std::optional<size_t> find_option(const std::vector<std::string>& args, std::string_view word);
// The argument after `word`, or nothing when absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view word);

// Number options: signed 32-bit with optional sign; unsigned 32/64-bit with optional "+".
std::optional<int32_t> parse_zstd_level(std::string_view s);
std::optional<uint32_t> parse_iters(std::string_view s);
std::optional<uint64_t> parse_limit(std::string_view s);

// The work of each mode; a mode that is not part of this build is left empty.
struct CliModes {
    std::function<Status(const std::string& job, uint32_t iters)> dcfr_sweep;
    std::function<Status(const std::string& session, const std::string& out)> grade_ev;
    // reexport(input, out_dir, json_format, zstd_level, limit) → river-tree count for a file.
    std::function<Result<uint64_t>(const std::vector<std::string>& args)> reexport;
    std::function<int(const std::vector<std::string>& args)> batch_export;
};

// Runs the first mode found; nothing when the command line names no mode.
std::optional<int> dispatch_modes(const std::vector<std::string>& args, const CliModes& modes);

// The modes this build provides.
CliModes default_modes();

// The process-wide compute pool: a task arena of the kept processors with worker i pinned
// to cpus[i] while it works there (its mask restored when it leaves). It caps nothing
// else: a solve's own arena keeps the width it asked for. Kept alive by its owner (the
// start-up code) until the process ends.
class ComputePool {
public:
    ComputePool();
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;
    // Makes the pool's arena one slot per given processor, pinning worker i to cpus[i].
    void install(const std::vector<int>& cpus);
    // Runs `body` inside the pool's arena (on the calling thread, which it blocks), or
    // directly when no arena was installed; returns what `body` returns.
    int execute(const std::function<int()>& body);
    struct State;

private:
    std::unique_ptr<State> state_;
};

// Builds the process-wide compute pool: one worker per allowed processor (capped by
// NORVIK_EXPORT_THREADS), worker i pinned to the i-th allowed processor.
std::unique_ptr<ComputePool> build_compute_pool();

// The whole program: log, panic hook, allocator options, pool, modes, then the window
// (first-launch set-up, then `gui`; without one the modes are listed).
int run_cli(int argc, char** argv, const GuiRun& gui = {});

}  // namespace norvik
