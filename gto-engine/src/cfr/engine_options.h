// The engine's environment switches, read in one place into plain values.
//
// Each switch is read when its rule says: the schedule variables (DCFR_*, CFR_ALGO,
// CFR_BUDGET, HS_*) and BASELINE_LR once per solve into `EngineOptions`; USE_MCCFR,
// USE_CFR_PLUS and CFR_PLUS_WARMUP at every loop step into `LoopStep`; CFR_BATCH_GLOBAL and
// CFR_BATCH_RIVER once per process. Every read holds `environment_lock()`, and so does
// anything in the process that changes the environment while solves may run (the parameter
// sweep's `set_environment`), so a solve never reads a half-written variable.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace gto {

// The discount schedule's variables as one solve sees them (defaults when unset or
// unreadable; see discount.h for the parsing rules).
struct ScheduleEnv {
    float alpha = 1.5f;          // DCFR_ALPHA
    float beta = 0.0f;           // DCFR_BETA
    float gamma = 2.0f;          // DCFR_GAMMA
    std::uint64_t warmup = 30;   // DCFR_WARMUP
    bool reset = true;           // DCFR_RESET: on unless exactly "0"
    std::string algo;            // CFR_ALGO (empty when unset or not Unicode)
    std::uint64_t budget = 1000;  // CFR_BUDGET
    // HS_A0, HS_AS, HS_B0, HS_BS, HS_G0, HS_GS ("hsman" only).
    float hs_a0 = 1.0f, hs_as = 3.0f, hs_b0 = -1.0f, hs_bs = -2.0f, hs_g0 = 15.0f, hs_gs = -5.0f;
};

// What one solve reads from the environment, built when the solver is.
struct EngineOptions {
    ScheduleEnv schedule;
    float baseline_lr = 0.05f;  // BASELINE_LR
    bool batch_global = false;  // CFR_BATCH_GLOBAL (process-wide)
    bool batch_river = false;   // CFR_BATCH_RIVER (process-wide)
    // Test seam (set_batch_switches_for_tests with river off): chance-free children keep the
    // recursion, where the batched river step is otherwise the regular one.
    bool river_recursion = false;
};

enum class IterationKind : std::uint8_t { Dcfr, CfrPlus, ChanceSampling };

// The iteration one loop step runs: USE_MCCFR set (any value) → chance sampling; else
// USE_CFR_PLUS set → CFR+ with its warm-up length; else discounted CFR.
struct LoopStep {
    IterationKind kind = IterationKind::Dcfr;
    std::uint64_t cfr_plus_warmup = 10;  // CFR_PLUS_WARMUP, unsigned decimal
};

// The lock every environment read and write of a running process shares.
std::mutex& environment_lock();
// setenv (value non-null) or unsetenv under the lock.
void set_environment(const char* name, const char* value);

ScheduleEnv read_schedule_env();
EngineOptions read_engine_options();
LoopStep read_loop_step();
// BASELINE_LR's value under the lock (see parse_baseline_lr).
float read_baseline_lr();

// Process-wide switches, read once on first use and fixed thereafter: true exactly when
// CFR_BATCH_GLOBAL / CFR_BATCH_RIVER is the one-character text "1".
bool env_flag_batch_global();
bool env_flag_batch_river();
// Test seam: fixes both switches for the rest of the process (or until called again),
// whatever the environment says; the river switch off also keeps the recursion
// (EngineOptions::river_recursion), so tests can compare the two paths. Set it
// before `from_live`, which copies them into the solver's options.
void set_batch_switches_for_tests(bool global, bool river);

// The variable parsed as an f32 / unsigned decimal under the lock (rules in discount.h).
float env_f32(const char* name, float fallback);
std::uint64_t env_usize(const char* name, std::uint64_t fallback);

}  // namespace gto
