// Where a solve's rows live on the card, decided before any buffer exists.
//
// Resident: every regret and strategy-sum row stays on the card as f32, each store split
// over two buffers so a store up to twice the per-buffer limit fits. Packed on card: rows
// below the top of the tree stay on the card packed (16- or 32-bit words with a scale per
// row) and are unpacked chunk by chunk. Streamed: the packed chunks live in system memory
// and go up and back per chunk. The plan asks the flattening for a layout (through a
// `LayoutPlanner`, so tests can stand in fake layouts), places packed chunks into card
// buffers at the adapter's alignment, and refuses what cannot fit: the planned total
// against usable memory, and every buffer the solver will make or bind against the
// adapter's per-buffer and storage-range limits.
#pragma once

#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/gpu/error.h"
#include "gto-engine/src/gpu/layout.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gto::gpu {

struct MemoryInputs {
    std::optional<std::uint64_t> dedicated;
    std::optional<std::uint64_t> available;
    std::uint64_t max_buffer_size = 0;
    std::uint64_t max_storage_binding = 0;
    std::uint32_t min_storage_alignment = 4;
    std::uint64_t node_count = 0;
    std::uint64_t row_floats = 0;  // F: Σ compute_row_lengths
    bool half = false;
    std::optional<std::string> stream_env;  // NORVIK_GPU_STREAM
    bool trace = false;                     // NORVIK_GPU_TRACE set
};

// The figures derived from the memory inputs.
struct MemoryFigures {
    std::uint64_t reserve = 0;
    std::uint64_t usable = 0;
    std::uint64_t per_buffer_limit = 0;
};
MemoryFigures memory_figures(const MemoryInputs& in);

enum class PlanKind : std::uint8_t { Resident, PackedOnCard, Streamed };

// One section of a packed chunk in a card buffer.
struct CardSection {
    std::uint32_t buffer = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
struct ChunkPlacement {
    CardSection regrets, strategy, scales;
};

struct MemoryPlan {
    GpuLayout layout;
    PlanKind kind = PlanKind::Resident;
    std::uint64_t usable = 0;
    std::uint64_t per_buffer_limit = 0;
    std::uint64_t split = 0;
    bool no_split = true;
    // Packed on card: the fills of the card buffers of each kind (regret rows, strategy
    // rows, scales) and each chunk's placement.
    std::array<std::vector<std::uint64_t>, 3> card_fills;
    std::vector<ChunkPlacement> placements;
    std::uint64_t planned_bytes = 0;
    std::vector<std::string> trace_lines;  // the "[gpu-plan]" lines, also on stderr when traced
};

using LayoutPlanner =
    std::function<GpuResult<GpuLayout>(std::uint64_t budget, RowMode mode, bool packed_on_card, std::uint64_t limit)>;

// Chooses the plan (resident when it fits, else packed on card when that fits, else
// streamed; NORVIK_GPU_STREAM "1" always streams, "card" and "split" never stay resident),
// places packed chunks and runs the final checks. Errors: the planner's, OutOfMemory
// {planned, usable}, or Unsupported "a {:.1} GB buffer exceeds this adapter's {:.1} GB
// per-buffer limit".
GpuResult<MemoryPlan> plan_memory(const MemoryInputs& in, const LayoutPlanner& planner);

// Per node its row length in values: actions × width at a decision node (the acting
// player's bucket count at a river-bucketed node, else its hand count), 0 elsewhere.
std::vector<std::uint64_t> compute_row_lengths(const Solver& solver);

// The solver's inputs of the plan with the adapter's figures; reads NORVIK_GPU_STREAM
// and NORVIK_GPU_TRACE.
MemoryInputs memory_inputs(const Solver& solver, std::optional<std::uint64_t> dedicated,
                           std::optional<std::uint64_t> available, std::uint64_t max_buffer_size,
                           std::uint64_t max_storage_binding, std::uint32_t min_storage_alignment);

}  // namespace gto::gpu
