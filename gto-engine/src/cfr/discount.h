// Discount schedules of discounted CFR and the process-wide switches of the batched paths.
//
// Once per iteration `update_discounts` turns the iteration counter, the schedule name and
// budget, and the schedule's variables into the factors and flags the traversal applies.
// The variables come as a `ScheduleEnv` value (engine_options.h): a solve reads them once
// when its solver is built, so a parameter sweep that sets DCFR_ALPHA & co. before each solve
// reaches that solve and no later change of the environment does; the schedule keeps no
// state of its own.
//
// `DiscountState` holds exactly the solver fields the schedule reads and writes, with the
// solver's own names. `Solver` derives from it publicly, so `solver.iteration`,
// `solver.pos_discount`, … are plain fields and `update_discounts(solver)` works as is.
#pragma once

#include "gto-engine/src/cfr/engine_options.h"

#include <cstdint>
#include <string>

namespace gto {

struct DiscountState {
    // Inputs.
    std::uint64_t iteration = 0;  // traversals completed; the driver increments it
    std::uint64_t budget = 0;     // iterations over which schedules move; 0 = CFR_BUDGET
    std::string cfr_algo;         // schedule name; empty = CFR_ALGO
    // Outputs (construction values as the solver starts with them).
    float pos_discount = 1.0f;     // factor on a regret > 0
    float neg_discount = 1.0f;     // factor on a regret <= 0
    float strategy_weight = 1.0f;  // factor on a strategy sum before the new contribution
    bool warmup = false;           // no strategy-sum update this iteration
    bool cfr_plus = false;         // CFR+ update (only the driver's CFR+ path sets it)
    bool dcfr_plus = false;        // clip regrets at 0 after the positive discount
    std::uint8_t traverser = 2;    // 0 OOP, 1 IP, 2 both
};

// The schedule parameters one call resolves, before they become factors.
struct ScheduleParams {
    std::string name;  // as compared (may be empty)
    float alpha = 1.5f;
    float beta = 0.0f;
    float gamma = 2.0f;
    std::uint64_t warmup = 30;
    bool reset = true;
    bool dcfr_plus = false;
    std::uint64_t budget = 1000;  // at least 1
    float progress = 0.0f;        // min(iteration / budget, 1)
};

// Resolves the schedule for `iteration` from the variables' values (DCFR_*, CFR_ALGO,
// CFR_BUDGET, HS_*; by default read now) with `cfr_algo` / `budget` taking precedence when
// set. Never fails: unknown names are plain DCFR.
ScheduleParams resolve_schedule(std::uint64_t iteration, std::uint64_t budget, const std::string& cfr_algo,
                                const ScheduleEnv& env = read_schedule_env());

// The factors for the given iteration and parameters: writes pos_discount, neg_discount,
// strategy_weight, warmup, cfr_plus (false), dcfr_plus and traverser (iteration & 1).
void apply_schedule(DiscountState& state, const ScheduleParams& params);

// resolve_schedule + apply_schedule for state.iteration; at iteration 0 prints the
// "[solver] CFR_ALGO=… params: …" line to standard error. Runs on the solve thread between
// traversals; keeps no state.
void update_discounts(DiscountState& state, const ScheduleEnv& env = read_schedule_env());

// Parsing rules behind the readers above, on a raw value (null = unset); for tests.
float parse_f32_or(const char* value, float fallback);
std::uint64_t parse_usize_or(const char* value, std::uint64_t fallback);
bool switch_is_on(const char* value);
// Whether the text is valid UTF-8 (a variable that is not counts as unset).
bool text_is_utf8(const char* value);

}  // namespace gto
