// A whole solve's rows resident on the card, stepped in the processor's iteration order.
//
// `GpuSolver::create` reads a fresh `Solver`, plans the card's memory, uploads the tree and
// rows and records one pass; `run_iterations` steps the solver's own discount state per
// iteration (so both engines share one schedule) and runs the passes in submissions of up
// to `iterations_per_submit`; `read_back` copies the card's rows into the solver's stores.
// Only resident plans with 32-bit rows run here; paged plans are refused as unsupported so
// the driver solves on the processor instead.
#pragma once

#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/gpu/error.h"
#include "gto-engine/src/gpu/probe.h"

#include <cstdint>
#include <memory>

namespace gto::gpu {

class GpuSolver {
public:
    // Refusals (Unsupported, in this order): "solver has already iterated", "regret-based
    // pruning", "empty tree or range"; then the adapter choice, the memory plan, the device
    // and the construction's error scopes.
    static GpuResult<GpuSolver> create(const Solver& solver);

    GpuSolver(GpuSolver&&) noexcept;
    GpuSolver& operator=(GpuSolver&&) noexcept;
    ~GpuSolver();

    // `count` iterations: per iteration the solver's discounts are updated as the processor
    // does, then its counter advances. The first device error ends the call.
    GpuStatus run_iterations(Solver& solver, std::uint64_t count);
    // The card's regrets and strategy sums into the solver's stores.
    GpuStatus read_back(Solver& solver);

    const GpuProbe& probe() const;
    std::uint64_t iterations_per_submit() const;
    std::uint64_t planned_bytes() const;
    std::uint64_t split() const;

    struct State;

private:
    explicit GpuSolver(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace gto::gpu
