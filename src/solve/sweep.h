// The DCFR parameter sweep (--dcfr-sweep): one job's first flop solved once for each row of
// a fixed table of discount parameters, one ordinary solve after another, each sampled
// through its progress events and then compared by convergence.
//
// The engine reads its discount schedule from the process environment when a solve builds
// it, so the sweep writes the five schedule variables between solves (never during one) and
// leaves the last row's values set. Everything printed is built by the pure formatting
// functions below so tests can check the texts without running a solve; run_dcfr_sweep only
// drives the solves and writes the texts to the standard error and output streams.
#pragma once

#include "common/result.h"
#include "src/shell/settings_enums.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// One row of the parameter table.
struct SweepConfig {
    std::string label;  // UTF-8, contains Greek letters
    float alpha = 0;
    float beta = 0;
    float gamma = 0;
    uint32_t warmup = 0;
    bool reset = true;
};

// The eleven rows in run order; row 0 is the baseline.
const std::array<SweepConfig, 11>& sweep_configs();

// The environment texts of a row, in the order DCFR_ALPHA, DCFR_BETA, DCFR_GAMMA,
// DCFR_WARMUP, DCFR_RESET ("1.5", "0", "4", "30", "1").
std::array<std::string, 5> sweep_env_texts(const SweepConfig& c);

// A configuration limit: optional "+", then decimal digits only, fitting u64; else nothing.
std::optional<uint64_t> parse_count(std::string_view s);

// One measured point of a solve.
struct SweepSample {
    uint32_t iteration = 0;
    float exploit = 0;  // percent of the starting pot
    float seconds = 0;  // since the configuration's solve started
};

// The outcome of one configuration, kept in run order.
struct SweepResult {
    std::vector<SweepSample> samples;
    std::string label;
    float wall = 0;
    uint32_t iterations = 0;
    uint32_t warmup = 0;  // the row's warm-up: checks up to it rate the starting strategy
    bool failed = false;
};

// The environment switches of the sweep. A variable counts as set when present and valid
// UTF-8; an unreadable value is treated as absent.
struct SweepSwitches {
    size_t limit = 11;                         // rows to run (NORVIK_SWEEP_LIMIT, capped at 11)
    SolverDevice device = SolverDevice::Cpu;   // NORVIK_SWEEP_DEVICE: exactly "auto" / "gpu"
    bool fallback = false;                     // NORVIK_SWEEP_FALLBACK set (any value)
    std::optional<std::string> save_path;      // NORVIK_SWEEP_SAVE
};
// Each reads its variable now.
size_t read_sweep_limit();
SolverDevice read_sweep_device();
bool read_sweep_fallback();
std::optional<std::string> read_sweep_save();
// The same rules applied to given values (nothing = absent), for tests.
size_t sweep_limit_from(const char* value);
SolverDevice sweep_device_from(const char* value);

// Sampling of one solve from every progress event in order: each exploitability check is
// recorded once, at the iteration it was computed, whatever the drain's timing.
struct SweepSampler {
    std::vector<SweepSample> samples;
    float last_exploit;  // NaN until the first sample
    uint32_t last_check = 0;
    uint32_t last_iteration = 0;

    SweepSampler();
    // `checked_at`: the iteration of the check that gave `exploit` (0: none yet).
    void on_progress(uint32_t iteration, uint32_t checked_at, float exploit, float seconds);
    // The final value joins the samples unless it is within 1e-6 of the last one.
    void on_finished(uint32_t iterations, float exploit, float seconds);
};

// "{:.N}" of a float with the sweep's texts: "NaN" for a missing value.
std::string sweep_fixed(float v, int decimals);
// `s` padded with blanks to `width` code points, left- or right-aligned.
std::string pad_left_aligned(std::string_view s, size_t width);
std::string pad_right_aligned(std::string_view s, size_t width);

// The banner lines (standard error) of a prepared sweep.
std::string format_sweep_banner(const std::string& job_path, const std::array<uint8_t, 3>& flop,
                                uint32_t iterations, const std::array<float, 1326>& oop_weights,
                                const std::array<float, 1326>& ip_weights);
// The header lines of configuration k (1-based).
std::string format_config_header(size_t k, const SweepConfig& c);
// "[sweep]   completed: ..." of a result.
std::string format_completed_line(const SweepResult& r);
// The comparison (standard output): banner, table, best convergence, first to reach 1.0%.
// When no result has a check past its warm-up the rankings give way to a note saying so.
std::string format_sweep_comparison(const std::vector<SweepResult>& results);

// The whole mode: loads the job, runs the configurations, prints the comparison. Errors
// are the preparation failures ("failed to load job from {}: {}", "job {} has no flops",
// the flop check's message, "OOP range parse: {}", "IP range parse: {}", the spot's chip
// range and the driver's empty-range refusal), returned before anything is printed; and, after
// the comparison, "{} of {} configurations failed" when a solve ended in an error. A failed
// save is reported on the standard error stream only. Blocks until every configuration has
// finished.
Status run_dcfr_sweep(const std::string& job_path, uint32_t iterations);

}  // namespace norvik
