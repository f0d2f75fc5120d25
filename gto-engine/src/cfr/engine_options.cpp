/*
 * Reads the process environment into plain option values while holding one shared mutex. The mutex
 * is not recursive, so the helpers that assume it is held are kept apart from the public functions
 * that take it, and a function that holds it must not call another that locks. The two batch
 * switches work differently: their variables are read once and cached, and an atomic test override
 * is consulted on every call.
 */
#include "gto-engine/src/cfr/engine_options.h"

#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/solver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace gto {

namespace {

// Callers hold the lock.
const char* raw(const char* name) { return std::getenv(name); }

// The pointer from getenv is valid only until the variable changes, so it is parsed immediately,
// while the caller still holds the lock.
float f32_locked(const char* name, float fallback) { return parse_f32_or(raw(name), fallback); }
std::uint64_t usize_locked(const char* name, std::uint64_t fallback) { return parse_usize_or(raw(name), fallback); }

ScheduleEnv schedule_locked() {
    ScheduleEnv e;
    e.alpha = f32_locked("DCFR_ALPHA", 1.5f);
    e.beta = f32_locked("DCFR_BETA", 0.0f);
    e.gamma = f32_locked("DCFR_GAMMA", 2.0f);
    e.warmup = usize_locked("DCFR_WARMUP", 30);
    const char* reset = raw("DCFR_RESET");
    e.reset = !(reset && std::strcmp(reset, "0") == 0);
    // The name is copied into the string under the lock; text that is not UTF-8 leaves it empty,
    // as if unset.
    if (const char* v = raw("CFR_ALGO"); v && text_is_utf8(v)) e.algo = v;
    e.budget = usize_locked("CFR_BUDGET", 1000);
    e.hs_a0 = f32_locked("HS_A0", 1.0f), e.hs_as = f32_locked("HS_AS", 3.0f);
    e.hs_b0 = f32_locked("HS_B0", -1.0f), e.hs_bs = f32_locked("HS_BS", -2.0f);
    e.hs_g0 = f32_locked("HS_G0", 15.0f), e.hs_gs = f32_locked("HS_GS", -5.0f);
    return e;
}

// Test overrides of the two switches: -1 = none, else 0 / 1.
std::atomic<int> g_batch_global_override{-1};
std::atomic<int> g_batch_river_override{-1};

// Takes the lock itself, so it must not be called from code that already holds it.
bool process_switch(const char* name) {
    std::lock_guard lk(environment_lock());
    return switch_is_on(raw(name));
}

}  // namespace

std::mutex& environment_lock() {
    // Never destroyed: a detached solve thread may read options while the process exits.
    static std::mutex* mu = new std::mutex;
    return *mu;
}

void set_environment(const char* name, const char* value) {
    std::lock_guard lk(environment_lock());
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScheduleEnv read_schedule_env() {
    std::lock_guard lk(environment_lock());
    return schedule_locked();
}

EngineOptions read_engine_options() {
    EngineOptions o;
    {
        // This scope must end before the batch flags are queried: their first use locks the same
        // mutex through process_switch, and doing so while holding it would deadlock.
        std::lock_guard lk(environment_lock());
        o.schedule = schedule_locked();
        o.baseline_lr = parse_baseline_lr(raw("BASELINE_LR"));
    }
    o.batch_global = env_flag_batch_global();
    o.batch_river = env_flag_batch_river();
    // True only for an explicit override of 0. With no override the value is -1, so a river switch
    // that is merely off in the environment does not turn this on.
    o.river_recursion = g_batch_river_override.load(std::memory_order_relaxed) == 0;
    return o;
}

LoopStep read_loop_step() {
    std::lock_guard lk(environment_lock());
    LoopStep s;
    // Presence alone counts, so USE_MCCFR set to "0" or to nothing still selects chance sampling,
    // and it wins when both variables are set.
    if (raw("USE_MCCFR"))
        s.kind = IterationKind::ChanceSampling;
    else if (raw("USE_CFR_PLUS"))
        s.kind = IterationKind::CfrPlus;
    s.cfr_plus_warmup = usize_locked("CFR_PLUS_WARMUP", 10);
    return s;
}

float read_baseline_lr() {
    std::lock_guard lk(environment_lock());
    return parse_baseline_lr(raw("BASELINE_LR"));
}

bool env_flag_batch_global() {
    // Initialised once even if several threads arrive together, and read even when an override is
    // in force; later changes to the variable have no effect.
    static const bool on = process_switch("CFR_BATCH_GLOBAL");
    const int o = g_batch_global_override.load(std::memory_order_relaxed);
    return o < 0 ? on : o != 0;
}

bool env_flag_batch_river() {
    static const bool on = process_switch("CFR_BATCH_RIVER");
    const int o = g_batch_river_override.load(std::memory_order_relaxed);
    return o < 0 ? on : o != 0;
}

void set_batch_switches_for_tests(bool global, bool river) {
    // The two stores are independent and relaxed, so a thread reading both flags meanwhile could
    // see one new and one old value; set them before starting solves.
    g_batch_global_override.store(global ? 1 : 0, std::memory_order_relaxed);
    g_batch_river_override.store(river ? 1 : 0, std::memory_order_relaxed);
}

float env_f32(const char* name, float fallback) {
    std::lock_guard lk(environment_lock());
    return f32_locked(name, fallback);
}

std::uint64_t env_usize(const char* name, std::uint64_t fallback) {
    std::lock_guard lk(environment_lock());
    return usize_locked(name, fallback);
}

}  // namespace gto
