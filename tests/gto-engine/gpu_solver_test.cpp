// The GPU solver's construction refusals and whole iterations on resident rows against the
// processor's iterations on the same small spot.
#include "batch_fixtures.h"
#include "gpu_support.h"

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/gpu/gpu_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using gto::gpu::GpuError;
using gto::gpu::GpuSolver;

namespace {

// The suite's software adapter is allowed for the solver's own adapter choice.
void allow_software() { setenv("NORVIK_GPU_ALLOW_SOFTWARE", "1", 1); }

// Per node row: max |got − want| ≤ rel × max |want| of that row.
::testing::AssertionResult rows_close(const gto::RegretStore& got, const gto::RegretStore& want, double rel) {
    for (std::size_t n = 0; n < want.node_count(); ++n) {
        const std::vector<float> g = gto::read_node(got, n), w = gto::read_node(want, n);
        if (g.size() != w.size()) return ::testing::AssertionFailure() << "node " << n << " length";
        double scale = 0.0;
        for (float x : w) scale = std::max(scale, double(std::fabs(x)));
        for (std::size_t i = 0; i < w.size(); ++i)
            if (std::fabs(double(g[i]) - double(w[i])) > rel * scale)
                return ::testing::AssertionFailure() << "node " << n << " entry " << i << ": " << g[i] << " vs "
                                                     << w[i] << " (row max " << scale << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(GpuSolver, RefusesAnIteratedSolverFirstThenPruningThenAnEmptyRange) {
    gto::Solver s = batch_fixtures::small_spot(false, false, false);
    s.iteration = 1;
    s.prune_threshold = 1.0f;
    auto a = GpuSolver::create(s);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind, GpuError::Kind::Unsupported);
    EXPECT_EQ(a.error().text, "solver has already iterated");
    s.iteration = 0;
    auto b = GpuSolver::create(s);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text, "regret-based pruning");
    s.prune_threshold = 0.0f;
    s.ip.clear();
    auto c = GpuSolver::create(s);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, "empty tree or range");
}

TEST(GpuSolver, WholeIterationsMatchTheProcessor) {
    GPU_ADAPTER_OR_SKIP(adapter);
    (void)adapter;
    allow_software();
    gto::Solver cpu = batch_fixtures::small_spot(false, false, false);
    gto::Solver gpu = batch_fixtures::small_spot(false, false, false);
    auto made = GpuSolver::create(gpu);
    ASSERT_TRUE(made.ok()) << made.error().display();
    GpuSolver& g = made.value();
    ASSERT_GT(g.iterations_per_submit(), 4u);
    // Two calls, so the iterations span two submissions of several iterations each.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) gto::run_iteration(cpu);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.run_iterations(gpu, 2).ok());
    ASSERT_TRUE(g.run_iterations(gpu, 4).ok());
    ASSERT_TRUE(g.read_back(gpu).ok());
    EXPECT_EQ(gpu.iteration, cpu.iteration);
    EXPECT_TRUE(rows_close(gpu.regrets, cpu.regrets, 1e-4));
    // Past the warm-up the strategy sums move too; the exploitabilities agree.
    testing::internal::CaptureStderr();
    for (int i = 6; i < 40; ++i) gto::run_iteration(cpu);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.run_iterations(gpu, 34).ok());
    ASSERT_TRUE(g.read_back(gpu).ok());
    testing::internal::CaptureStderr();
    const double ec = gto::compute_exploitability(cpu).percent, eg = gto::compute_exploitability(gpu).percent;
    testing::internal::GetCapturedStderr();
    EXPECT_NEAR(eg, ec, 0.01 * std::fabs(ec));
}
