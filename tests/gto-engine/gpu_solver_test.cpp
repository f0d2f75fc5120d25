// The GPU solver's construction refusals, its iterations on resident, packed-on-card and
// streamed plans (32- and 16-bit) against the processor's steps on the same small spot, its
// checks, host buffers, strategy merge and read-back.
#include "batch_fixtures.h"
#include "gpu_support.h"

#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/gpu/gpu_solver.h"
#include "gto-engine/src/gpu/layout.h"
#include "gto-engine/src/concurrent_regrets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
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

// The small spot with uneven weights: on the even one, lines of exactly equal value leave
// regrets at exactly 0, and a difference in the last bit of the two devices' sums turns
// such a 0 into a tiny positive regret and the strategy from uniform to pure.
gto::Solver uneven_spot() {
    using batch_fixtures::hands;
    auto tree = gto::build_tree_iso(batch_fixtures::small_spot_config(), batch_fixtures::small_spot_flop());
    return solver_fixtures::build(std::move(tree.value()), batch_fixtures::small_spot_flop(),
                                  hands({{"AdKd", 0.93f}, {"AhKh", 0.93f}, {"AsKs", 0.93f}, {"QdQh", 0.61f},
                                         {"QdQs", 0.61f}, {"QhQs", 0.61f}, {"8c7d", 0.87f}, {"8c7h", 0.87f},
                                         {"8c7s", 0.87f}, {"5c5d", 0.47f}, {"5c5h", 0.47f}, {"5c5s", 0.47f}}),
                                  hands({{"AcKd", 0.97f}, {"AcKh", 0.97f}, {"AcKs", 0.97f}, {"9d9h", 0.73f},
                                         {"9d9s", 0.73f}, {"9h9s", 0.73f}, {"QdQh", 0.29f}, {"QdQs", 0.29f},
                                         {"QhQs", 0.29f}, {"JdTd", 0.89f}, {"JhTh", 0.89f}, {"JsTs", 0.89f}}));
}

TEST(GpuSolver, WholeIterationsMatchTheProcessor) {
    GPU_ADAPTER_OR_SKIP(adapter);
    (void)adapter;
    allow_software();
    gto::Solver cpu = uneven_spot();
    gto::Solver gpu = uneven_spot();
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
    ASSERT_TRUE(g.read_back_regrets(gpu).ok());
    ASSERT_TRUE(g.read_back_strategy(gpu).ok());
    EXPECT_EQ(gpu.iteration, cpu.iteration);
    EXPECT_TRUE(rows_close(gpu.regrets, cpu.regrets, 1e-4));
    // Past the warm-up the strategy sums move too; the exploitabilities agree.
    testing::internal::CaptureStderr();
    for (int i = 6; i < 40; ++i) gto::run_iteration(cpu);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.run_iterations(gpu, 34).ok());
    ASSERT_TRUE(g.read_back_strategy(gpu).ok());
    testing::internal::CaptureStderr();
    const double ec = gto::compute_exploitability(cpu).percent, eg = gto::compute_exploitability(gpu).percent;
    testing::internal::GetCapturedStderr();
    // Roundings that differ in the last bit take the two runs apart slowly (a regret near 0
    // picks another action), so after 40 iterations they agree only roughly.
    EXPECT_NEAR(eg, ec, 0.05 * std::fabs(ec));
}


namespace {

// Sets an environment variable for one scope (unset when `value` is null) and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct PlanCase {
    const char* name;
    const char* stream;  // NORVIK_GPU_STREAM
    bool f16;
    std::size_t pages = 0;            // expected page count (0: not checked)
    std::uint64_t layout_budget = 0;  // test limits (0: none)
    std::uint64_t store_buffer_bytes = 0;
};

// The resident plan and the three forced paged plans, in 32- and 16-bit storage; odd page
// counts (the last page on slot 0); stores split in two buffers and read back in pieces.
const PlanCase kPlans[] = {
    {"resident", nullptr, false},
    {"stream 1", "1", false, 1},
    {"stream card", "card", false, 1},
    {"stream split", "split", false, 46},
    {"stream 1 f16", "1", true, 1},
    {"stream card f16", "card", true, 1},
    {"stream split f16", "split", true, 46},
    {"stream 1 three pages", "1", false, 3, 5000000},
    {"stream 1 twenty three pages f16", "1", true, 23, 1},
    {"resident split stores in pieces", nullptr, false, 0, 0, 400000},
    {"stream card split stores in pieces", "card", false, 4, 3000000, 4000},
};

// Test listings name the case, not its bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// 16-bit rows carry one rounding per update: about 2^-11 of each row's largest value.
double row_tolerance(bool f16) { return f16 ? 2e-3 : 1e-4; }

gto::Solver quiet_small_spot(bool f16) { return batch_fixtures::small_spot(false, false, f16); }

}  // namespace

// Builds the card's solver for `c` and checks `steps` iterations, each against the
// processor's step from the card's rows of the step before.
void check_steps(const PlanCase& c, const std::function<gto::Solver()>& make, int steps) {
    ScopedEnv stream("NORVIK_GPU_STREAM", c.stream);
    gto::Solver gpu = make();
    gto::Solver cpu = make();
    gto::gpu::GpuTestLimits limits;
    if (c.layout_budget) limits.layout_budget = c.layout_budget;
    if (c.store_buffer_bytes) limits.store_buffer_bytes = c.store_buffer_bytes;
    gto::gpu::set_limits_for_tests(limits);
    auto made = GpuSolver::create(gpu);
    gto::gpu::set_limits_for_tests({});
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().display();
    GpuSolver& g = made.value();
    EXPECT_EQ(g.plan_kind() == gto::gpu::PlanKind::Resident, c.stream == nullptr) << c.name;
    if (c.pages) {
        EXPECT_EQ(g.page_words().size(), c.pages) << c.name;
    }
    if (c.store_buffer_bytes) {
        EXPECT_LT(g.split(), c.store_buffer_bytes / 4 + 1) << c.name;
    }
    g.take_host_buffers(gpu);
    EXPECT_EQ(gpu.regrets.node_count(), 0u) << c.name;
    testing::internal::CaptureStderr();
    for (int it = 0; it < steps; ++it) {
        // The processor steps from the card's rows; one step apart, both must agree.
        ASSERT_TRUE(g.read_back_regrets(gpu).ok()) << c.name;
        ASSERT_TRUE(g.read_back_strategy(gpu).ok()) << c.name;
        cpu.regrets = gpu.regrets.clone();
        cpu.strategy_sum = gpu.strategy_sum.clone();
        cpu.iteration = gpu.iteration;
        gto::run_iteration(cpu);
        ASSERT_TRUE(g.run_iterations(gpu, 1).ok()) << c.name;
        ASSERT_TRUE(g.read_back_regrets(gpu).ok()) << c.name;
        ASSERT_TRUE(g.read_back_strategy(gpu).ok()) << c.name;
        ASSERT_TRUE(rows_close(gpu.regrets, cpu.regrets, row_tolerance(c.f16))) << c.name << " iteration " << it;
        ASSERT_TRUE(rows_close(gpu.strategy_sum, cpu.strategy_sum, row_tolerance(c.f16))) << c.name << " iteration " << it;
    }
    // The card's check values its own rows as the processor's check does (the average
    // strategy everywhere, on this raked spot too).
    auto v = g.exploitability_values();
    ASSERT_TRUE(v.ok()) << c.name;
    const gto::Exploitability want = gto::compute_exploitability(gpu);
    testing::internal::GetCapturedStderr();
    for (auto [got, w] : {std::pair{v->br_oop, want.br_oop}, std::pair{v->br_ip, want.br_ip},
                          std::pair{v->value_oop, want.value_oop}, std::pair{v->value_ip, want.value_ip}})
        EXPECT_NEAR(got, w, 1e-3 * std::max(1.0f, std::fabs(w))) << c.name;
    EXPECT_EQ(gpu.iteration, std::uint64_t(steps)) << c.name;
}

class GpuPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(GpuPlan, StepsLikeTheProcessorFromTheSameRows) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    GPU_ADAPTER_OR_SKIP(adapter);
    (void)adapter;
    allow_software();
    // Strategy sums from the first iteration on, so every step moves both stores.
    ScopedEnv warm("DCFR_WARMUP", "0");
    const PlanCase& c = GetParam();
    // Twenty steps on the resident plan; six (three per player) on the others.
    check_steps(c, [&] { return quiet_small_spot(c.f16); }, c.stream || c.store_buffer_bytes ? 6 : 20);
}

TEST(GpuSolver, StreamedPagesWithoutRowsForTheTraverserCopyNothingBack) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    GPU_ADAPTER_OR_SKIP(adapter);
    (void)adapter;
    allow_software();
    ScopedEnv warm("DCFR_WARMUP", "0");
    // Bets on the flop only, no all-in: the turn and river only check, so no page holds a
    // packed word and no page is copied back.
    auto make = [] {
        gto::TreeBuildConfig cfg = batch_fixtures::small_spot_config();
        cfg.turn = gto::StreetSizing{};
        cfg.river = gto::StreetSizing{};
        cfg.allow_all_in = false;
        auto tree = gto::build_tree_iso(cfg, batch_fixtures::small_spot_flop());
        return solver_fixtures::build(std::move(tree.value()), batch_fixtures::small_spot_flop(),
                                      batch_fixtures::small_spot_oop(), batch_fixtures::small_spot_ip());
    };
    {
        ScopedEnv stream("NORVIK_GPU_STREAM", "1");
        gto::gpu::GpuTestLimits limits;
        limits.layout_budget = 1;
        gto::gpu::set_limits_for_tests(limits);
        gto::Solver s = make();
        auto g = GpuSolver::create(s);
        gto::gpu::set_limits_for_tests({});
        ASSERT_TRUE(g.ok()) << g.error().display();
        ASSERT_GT(g->page_words().size(), 2u);
        for (const auto& p : g->page_words()) EXPECT_EQ(p[0] + p[1], 0u);
    }
    check_steps({"stream 1, pages without rows", "1", false, 0, 1}, make, 4);
}

INSTANTIATE_TEST_SUITE_P(Plans, GpuPlan, ::testing::ValuesIn(kPlans), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), ' ', '_');
    return n;
});


namespace {

std::uint32_t halves(float a, float b) {
    return std::uint32_t(gto::half::from_f32_scalar(a)) | std::uint32_t(gto::half::from_f32_scalar(b)) << 16;
}

}  // namespace

TEST(GpuHostBuffers, MergeFoldsTheCardIncrementIntoTheHostRow) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> host;
        float host_scale;
        std::vector<std::uint32_t> card;
        float card_scale;
        std::uint32_t len;
        float weight;
        std::vector<std::uint32_t> want;
        float want_scale;
    } cases[] = {
        // value = half × scale: (0.5, 0.25) × 2 × 0.5 + (1, 0) × 1 = (1.5, 0.25), so scale 1.5
        // and halves 1 and 1/6 (binary16 0x3155).
        {"weighted", {halves(0.5f, 0.25f)}, 2.0f, {halves(1.0f, 0.0f)}, 1.0f, 2, 0.5f, {0x3C00u | 0x3155u << 16}, 1.5f},
        {"host scale 0 copies the card row", {halves(0.5f, 0.25f)}, 0.0f, {halves(1.0f, -0.5f)}, 3.0f, 2, 0.7f,
         {halves(1.0f, -0.5f)}, 3.0f},
        {"weight 0 copies the card row", {halves(0.5f, 0.25f)}, 2.0f, {halves(0.25f, 1.0f)}, 4.0f, 2, 0.0f,
         {halves(0.25f, 1.0f)}, 4.0f},
        {"two zero rows", {0u, 0u}, 0.0f, {0u, 0u}, 0.0f, 3, 0.5f, {0u, 0u}, 0.0f},
        // Odd length: the spare high half of the last word stays 0.
        {"odd length", {halves(1.0f, 0.5f), halves(0.25f, 0.0f)}, 1.0f, {halves(0.0f, 1.0f), halves(0.5f, 0.0f)}, 1.0f,
         3, 1.0f, {halves(1.0f / 1.5f, 1.0f), halves(0.75f / 1.5f, 0.0f)}, 1.5f},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> host = c.host;
        float scale = c.host_scale;
        const gto::gpu::MergeItem item{host, &scale, c.card, c.card_scale, c.len};
        gto::gpu::merge_strategy_rows(std::span(&item, 1), true, c.weight);
        EXPECT_EQ(host, c.want) << c.name;
        EXPECT_EQ(scale, c.want_scale) << c.name;
    }
    // 32-bit rows: host × weight + card, word by word; no scale is touched.
    std::vector<float> host = {1.0f, -2.0f, 4.0f}, card = {0.5f, 0.25f, -1.0f};
    std::vector<std::uint32_t> hw(3), cw(3);
    std::memcpy(hw.data(), host.data(), 12);
    std::memcpy(cw.data(), card.data(), 12);
    float untouched = 7.0f;
    const gto::gpu::MergeItem item{hw, &untouched, cw, 0.0f, 3};
    gto::gpu::merge_strategy_rows(std::span(&item, 1), false, 0.5f);
    std::memcpy(host.data(), hw.data(), 12);
    EXPECT_EQ(host, (std::vector<float>{1.0f, -0.75f, 1.0f}));
    EXPECT_EQ(untouched, 7.0f);
}

TEST(GpuSolver, PagedPlansTraceAndHandBackOneRowPerNodeWithoutIterating) {
    SKIP_SOFTWARE_VULKAN_UNDER_LEAK_CHECKER();
    GPU_ADAPTER_OR_SKIP(adapter);
    (void)adapter;
    allow_software();
    struct Case {
        const char* stream;
        const char* trace;  // the line every pass or plan writes
    } cases[] = {{"1", "[gpu-stream] 3 chunks: fill "}, {"card", "[gpu-plan] packed-on-card: pages "}};
    for (const Case& c : cases) {
        ScopedEnv stream("NORVIK_GPU_STREAM", c.stream);
        ScopedEnv trace("NORVIK_GPU_TRACE", "");
        gto::Solver s = quiet_small_spot(true);
        gto::gpu::GpuTestLimits limits;
        limits.layout_budget = 5000000;
        gto::gpu::set_limits_for_tests(limits);
        testing::internal::CaptureStderr();
        auto made = GpuSolver::create(s);
        gto::gpu::set_limits_for_tests({});
        ASSERT_TRUE(made.ok()) << made.error().display();
        made->take_host_buffers(s);
        EXPECT_EQ(s.strategy_sum.node_count(), 0u);
        auto v = made->read_root_values(0, 4);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(v.ok());
        EXPECT_NE(err.find(c.trace), std::string::npos) << c.stream << ": " << err;
        // No iteration ran: the read-back still gives every node its (zero) row, 16-bit.
        made->release_host_regrets();
        ASSERT_TRUE(made->read_back_strategy(s).ok()) << c.stream;
        ASSERT_EQ(s.strategy_sum.node_count(), s.tree.size()) << c.stream;
        EXPECT_EQ(s.strategy_sum.kind(), gto::StoreKind::F16) << c.stream;
        for (std::size_t n = 0; n < s.tree.size(); ++n) {
            for (float x : gto::read_node(s.strategy_sum, n)) ASSERT_EQ(x, 0.0f) << c.stream << " node " << n;
        }
    }
}
