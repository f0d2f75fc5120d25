// The engine's environment switches: when each is read and what a solve keeps of them.
#include "gto-engine/src/cfr/engine_options.h"

#include "batch_fixtures.h"
#include "gto-engine/src/cfr/iteration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using gto::IterationKind;

// Unsets the given variables for one test and puts the process environment back after.
class EnvGuard {
public:
    // set_environment unsets a variable when given null, so a variable that was unset and one that
    // held empty text are told apart both here and on restore.
    explicit EnvGuard(std::vector<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            gto::set_environment(n, nullptr);
        }
    }
    // Runs when the test's scope ends, also after a failed ASSERT returns early, so later tests
    // find the original environment.
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) gto::set_environment(n.c_str(), v ? v->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The two USE_ switches go by presence, so "0" and empty text both turn them on. The warmup is
// parsed as an unsigned number: "+4" gives 4, while "-1" is refused and gives the default 10.
TEST(EngineOptions, LoopStepFollowsTheSwitchesAtEachRead) {
    EnvGuard guard({"USE_MCCFR", "USE_CFR_PLUS", "CFR_PLUS_WARMUP"});
    struct Case {
        const char *mccfr, *plus, *warm;
        IterationKind kind;
        std::uint64_t warmup;
    } cases[] = {
        {nullptr, nullptr, nullptr, IterationKind::Dcfr, 10},
        {"", nullptr, nullptr, IterationKind::ChanceSampling, 10},  // set to any value
        {"0", "1", nullptr, IterationKind::ChanceSampling, 10},     // chance sampling wins
        {nullptr, "", "+4", IterationKind::CfrPlus, 4},
        {nullptr, "0", "-1", IterationKind::CfrPlus, 10},
    };
    for (const Case& c : cases) {
        // The three calls fix the full state for a case, with null removing a variable, so nothing
        // carries over from the case before.
        gto::set_environment("USE_MCCFR", c.mccfr);
        gto::set_environment("USE_CFR_PLUS", c.plus);
        gto::set_environment("CFR_PLUS_WARMUP", c.warm);
        const gto::LoopStep step = gto::read_loop_step();
        EXPECT_EQ(step.kind, c.kind) << (c.mccfr ? c.mccfr : "-") << " " << (c.plus ? c.plus : "-");
        EXPECT_EQ(step.cfr_plus_warmup, c.warmup);
    }
}

// The solver takes its options from the environment while small_spot builds it, and
// update_discounts works from that copy. The expected line therefore still shows gamma 8 and dcfr
// after the environment has changed to 3 and hstuned.
TEST(EngineOptions, ASolveKeepsTheScheduleItWasBuiltWith) {
    EnvGuard guard({"DCFR_GAMMA", "DCFR_WARMUP", "CFR_ALGO", "BASELINE_LR"});
    gto::set_environment("DCFR_GAMMA", "8");
    gto::set_environment("DCFR_WARMUP", "+5");
    gto::set_environment("BASELINE_LR", "0.25");
    gto::Solver s = batch_fixtures::small_spot(false, false, false);
    EXPECT_EQ(s.options.schedule.gamma, 8.0f);
    EXPECT_EQ(s.options.schedule.warmup, 5u);
    EXPECT_EQ(s.baseline_lr, 0.25f);
    // A later change of the environment (the next sweep configuration) leaves this solve alone.
    gto::set_environment("DCFR_GAMMA", "3");
    gto::set_environment("CFR_ALGO", "hstuned");
    testing::internal::CaptureStderr();
    gto::update_discounts(s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[solver] CFR_ALGO=dcfr params: alpha=1.500 beta=0.000 gamma=8.000 warmup=5 reset=on "
              "dcfr_plus=false budget=1000\n");
    EXPECT_TRUE(s.warmup);
    // The next solve reads the new values.
    EXPECT_EQ(gto::read_engine_options().schedule.gamma, 3.0f);
    EXPECT_EQ(gto::read_engine_options().schedule.algo, "hstuned");
}

// The weight is (t / (t + 1))^3 with t = it / 2 and no restarts: it = 2 gives 1/8, where the DCFR
// default gives 0, and it = 4 gives (2/3)^3 = 0.296.
TEST(EngineOptions, CfrPlusStepSetsItsOwnSchedule) {
    gto::Solver s = batch_fixtures::small_spot(false, false, false);
    const gto::LoopStep step{IterationKind::CfrPlus, 3};
    for (std::uint64_t it = 0; it < 6; ++it) {
        testing::internal::CaptureStderr();
        gto::run_loop_step(s, step);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  it == 0 ? "[solver] CFR+ params: gamma=3 warmup=3  (override via CFR_PLUS_WARMUP env var)\n" : "");
        const double t = double(it / 2);
        EXPECT_EQ(s.strategy_weight, float(std::pow(t / (t + 1.0), 3.0))) << it;
        EXPECT_EQ(s.warmup, it < 3) << it;
        EXPECT_EQ(s.traverser, it & 1) << it;
        EXPECT_TRUE(s.cfr_plus);
        EXPECT_EQ(s.pos_discount, 1.0f);
        // The step raises the counter after using it, so the fields checked above still belong to
        // iteration it.
        EXPECT_EQ(s.iteration, it + 1);
    }
}

TEST(EngineOptions, WritesAndReadsShareTheLock) {
    EnvGuard guard({"DCFR_ALPHA"});
    // A writer changing the variable while solves read their options: every read sees one
    // of the written values whole.
    std::thread writer([] {
        for (int i = 0; i < 2000; ++i) gto::set_environment("DCFR_ALPHA", i % 2 ? "1.25" : "2.5");
    });
    for (int i = 0; i < 2000; ++i) {
        // 1.5 is the default, seen if a read comes before the writer's first write. The three
        // values are exact in binary, so == is enough.
        const float a = gto::read_engine_options().schedule.alpha;
        // EXPECT lets the test go on to join; an early return would destroy a joinable
        // std::thread, which terminates the process.
        EXPECT_TRUE(a == 1.25f || a == 2.5f || a == 1.5f) << a;
    }
    // The writer has to finish before the guard restores DCFR_ALPHA, or a late write could replace
    // the restored value.
    writer.join();
}

}  // namespace
