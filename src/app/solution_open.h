// Opening a solution file without freezing the window: the dialog answers on the UI
// thread, then a reader thread reads the file (and recomputes EVs when it holds none) and
// hands the result back through a channel; the frame applies it in the order the menu
// defines. Every open carries a generation: a new spot, a solve start or another open
// bumps it, so a late result is dropped instead of replacing newer work.
#pragma once

#include "common/channel.h"
#include "common/result.h"
#include "src/solution_io/rebuild.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace norvik {

using SolutionReader = std::function<Result<OpenedSolution>(const std::filesystem::path&)>;

// What the reader thread hands back.
struct SolutionOpenResult {
    uint64_t generation = 0;
    std::filesystem::path path;
    std::optional<OpenedSolution> opened;  // none: `error` says why
    std::string error;
};

struct PendingSolutionOpen {
    uint64_t generation = 0;
    Channel<SolutionOpenResult>::Receiver rx;
};

// Starts the reader thread; `reader` runs there, then compute_evs when the game has no EV
// rows. Exceptions become an error result. Never blocks.
PendingSolutionOpen start_solution_read(std::filesystem::path path, uint64_t generation, SolutionReader reader);

// The first three cards of a loaded board when they are below 52 and distinct.
bool solution_flop_is_sound(const std::vector<uint8_t>& board);

}  // namespace norvik
