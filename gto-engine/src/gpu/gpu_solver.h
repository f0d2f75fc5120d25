// A whole solve on the card: rows resident, packed on the card, or streamed from host memory.
//
// `GpuSolver::create` reads a fresh `Solver`, plans the card's memory (resident when it
// fits, else packed pages on the card, else pages streamed through system memory; see
// memory_plan.h), uploads the tree and records the pass. `take_host_buffers` then empties the
// solver's own row stores, which would only duplicate the card's rows. `run_iterations` steps
// the solver's discount schedule per iteration (both engines share one schedule) and runs the
// passes: up to `iterations_per_submit` per submission on a resident plan, one streaming pass
// per iteration on a paged plan. `read_root_values` and `exploitability_values` evaluate the
// card's rows for the checks; `read_back_strategy` brings the strategy sums home at the end.
#pragma once

#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/gpu/error.h"
#include "gto-engine/src/gpu/memory_plan.h"
#include "gto-engine/src/gpu/probe.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace gto::gpu {

// The four root values of an exploitability check, as the processor's check names them.
struct CheckValues {
    float br_oop = 0.0f, br_ip = 0.0f, value_oop = 0.0f, value_ip = 0.0f;
};

class GpuSolver {
public:
    // Refusals (Unsupported, in this order): "solver has already iterated", "regret-based
    // pruning", "empty tree or range"; then the adapter choice, the memory plan, the device
    // and the construction's error scopes.
    static GpuResult<GpuSolver> create(const Solver& solver);

    GpuSolver(GpuSolver&&) noexcept;
    GpuSolver& operator=(GpuSolver&&) noexcept;
    ~GpuSolver();

    // Once, right after construction: the solver's regret store (and, with pages, its
    // strategy-sum store) become empty stores of the same kind; the row lengths are kept to
    // rebuild them; a streamed plan gets its zeroed host store.
    void take_host_buffers(Solver& solver);
    // `count` iterations: per iteration the solver's discounts are updated as the processor
    // does, then its counter advances. The first device error ends the call.
    GpuStatus run_iterations(Solver& solver, std::uint64_t count);
    // One evaluation pass for `player` with the shader's pass `flags`; the root's values
    // weighted by the player's hands over the compatible-pair weight (0 when that is 0).
    GpuResult<float> read_root_values(std::uint32_t player, std::uint32_t flags);
    // Best responses (flags 12) and both players' values with the average strategy everywhere
    // (flags 4), as the processor's check measures them.
    GpuResult<CheckValues> exploitability_values();
    // A streamed plan drops its host regret rows before the final read-back (the strategy rows
    // stay); nothing for other plans.
    void release_host_regrets();
    // The card's strategy sums into the solver's store (rebuilt from the row lengths when the
    // take-over emptied it).
    GpuStatus read_back_strategy(Solver& solver);
    // The card's regrets into the solver's regret store (rebuilt when empty): a check aid for
    // comparing the engines row by row.
    GpuStatus read_back_regrets(Solver& solver);

    const GpuProbe& probe() const;
    std::uint64_t iterations_per_submit() const;
    std::uint64_t planned_bytes() const;
    std::uint64_t split() const;
    std::uint64_t chunk_count() const;
    PlanKind plan_kind() const;
    // Paged and not packed on the card: the rows live in system memory between pages.
    bool streams_from_host() const;
    // Per page, the packed words of each player (empty for a resident plan): for checks of
    // the paging.
    std::vector<std::array<std::uint64_t, 2>> page_words() const;

    struct State;

private:
    explicit GpuSolver(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// One row of a strategy merge: the host's packed row and the card's increment for it.
struct MergeItem {
    std::span<std::uint32_t> host_words;
    float* host_scale = nullptr;
    std::span<const std::uint32_t> card_words;
    float card_scale = 0.0f;
    std::uint32_t len = 0;
};

// host ← host × weight + card, row by row in parallel; 16-bit rows are decoded, combined
// and re-encoded with the new row maximum as their scale (round to nearest even).
void merge_strategy_rows(std::span<const MergeItem> items, bool half, float weight);

// Testing aids for the solvers created afterwards (a small spot's tables outweigh its
// stores, so the adapter's own limit cannot be lowered far enough to split them):
// `store_buffer_bytes` splits the two stores and stages the read-back as if no buffer could
// exceed it; `layout_budget` caps the bytes the flattening may give one page, so a small
// tree is cut into many pages. Empty fields leave the plan as the adapter makes it.
struct GpuTestLimits {
    std::optional<std::uint64_t> store_buffer_bytes;
    std::optional<std::uint64_t> layout_budget;
};
void set_limits_for_tests(const GpuTestLimits& limits);

}  // namespace gto::gpu
