/*
 * Solves one spot again and again under different discount parameters and turns the sampled
 * exploitability into a text comparison. run_dcfr_sweep validates the job and calls run_one for
 * each row; run_one sets the schedule variables, spawns the solve, feeds its events to a
 * SweepSampler and returns a SweepResult. The results stay in run order and go to
 * format_sweep_comparison together. Running messages go to standard error and only the comparison
 * to standard output, so the table can be redirected alone. The process environment is shared
 * state: a row's variables must be written before its spawn_solve, and the next row may start only
 * after the final event of the previous solve.
 */
#include "src/solve/sweep.h"

#include "common/json.h"
#include "common/platform/system.h"
#include "common/text.h"
#include "src/solve/job_config.h"
#include "src/spot/jobs.h"
#include "src/spot/range.h"
#include "src/solution_io/writer.h"
#include "src/solve/solver.h"
#include "gto-engine/src/cfr/engine_options.h"
#include "src/spot/spot_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

namespace norvik {

namespace {

using Clock = std::chrono::steady_clock;

float seconds_since(Clock::time_point t0) {
    return std::chrono::duration<float>(Clock::now() - t0).count();
}

// A variable's value when it is present and valid UTF-8.
const char* env_value(const char* name) {
    // The returned pointer belongs to the environment and a later change to the environment may
    // invalidate it, so callers convert or copy the text at once.
    const char* v = std::getenv(name);
    if (!v || !json::valid_utf8(v)) return nullptr;
    return v;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "γ=8" has four bytes but
// counts as 3; padding by bytes would shift the rows with Greek labels.
size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// One table cell: a blank, then the text right-aligned in 10 characters.
void append_cell(std::string& o, std::string_view text) {
    o += ' ';
    // Longer text is never cut: "iter 100000" has 11 characters and widens its cell, while the
    // leading blank still separates it from its neighbour.
    size_t n = code_points(text);
    if (n < 10) o.append(10 - n, ' ');
    o += text;
}

// Milliseconds between two drains; NORVIK_TEST_SWEEP_POLL_MS slows it so tests can show
// the table does not depend on when the events are read.
uint64_t sweep_poll_ms() {
    // An absent or unreadable value gives 100 ms. A readable one is capped at one minute, and 0
    // polls without a pause.
    if (const char* v = env_value("NORVIK_TEST_SWEEP_POLL_MS"))
        if (auto n = parse_count(v)) return std::min<uint64_t>(*n, 60'000);
    return 100;
}

constexpr std::string_view kDoubleRule =
    "════════════════════════════════════════════════════════════════════════";

}  // namespace

const std::array<SweepConfig, 11>& sweep_configs() {
    // Built on the first call and kept for the life of the program, so references to rows stay
    // valid. Each row changes one parameter of the baseline, except the α=2 γ=8 row, which changes
    // two.
    static const std::array<SweepConfig, 11> rows{{
        {"baseline α1.5 γ4 w30 res=on", 1.5f, 0.0f, 4.0f, 30, true},
        {"γ=2  (orig DCFR)", 1.5f, 0.0f, 2.0f, 30, true},
        {"γ=8", 1.5f, 0.0f, 8.0f, 30, true},
        {"γ=16", 1.5f, 0.0f, 16.0f, 30, true},
        {"α=1", 1.0f, 0.0f, 4.0f, 30, true},
        {"α=2", 2.0f, 0.0f, 4.0f, 30, true},
        {"α=3", 3.0f, 0.0f, 4.0f, 30, true},
        {"α=2 γ=8 (aggr)", 2.0f, 0.0f, 8.0f, 30, true},
        {"warmup=10", 1.5f, 0.0f, 4.0f, 10, true},
        {"warmup=60", 1.5f, 0.0f, 4.0f, 60, true},
        {"no reset", 1.5f, 0.0f, 4.0f, 30, false},
    }};
    return rows;
}

std::array<std::string, 5> sweep_env_texts(const SweepConfig& c) {
    return {shortest_f32_plain(c.alpha), shortest_f32_plain(c.beta), shortest_f32_plain(c.gamma),
            std::to_string(c.warmup), c.reset ? "1" : "0"};
}

std::optional<uint64_t> parse_count(std::string_view s) {
    // Only one sign is removed: "+5" reads as 5, "+" alone is empty and gives nothing, and "++5"
    // fails at the second sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a next digit 5 just reaches the u64 maximum and passes; a 6 lowers
        // the bound by one and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

size_t sweep_limit_from(const char* value) {
    const size_t total = sweep_configs().size();
    if (!value) return total;
    auto n = parse_count(value);
    // Unreadable text runs the whole table, like an absent value. "0" is readable and runs no row,
    // and "50" is cut to the table size, which keeps the row index in run_dcfr_sweep within range.
    if (!n) return total;
    return size_t(std::min<uint64_t>(*n, total));
}

SolverDevice sweep_device_from(const char* value) {
    if (!value) return SolverDevice::Cpu;
    std::string_view v = value;
    if (v == "auto") return SolverDevice::Auto;
    if (v == "gpu") return SolverDevice::Gpu;
    // Other texts, including "GPU" in capitals, select the processor without an error.
    return SolverDevice::Cpu;
}

size_t read_sweep_limit() { return sweep_limit_from(env_value("NORVIK_SWEEP_LIMIT")); }
SolverDevice read_sweep_device() { return sweep_device_from(env_value("NORVIK_SWEEP_DEVICE")); }
// Only presence is tested, so the value "0" also switches the fallback on.
bool read_sweep_fallback() { return env_value("NORVIK_SWEEP_FALLBACK") != nullptr; }
std::optional<std::string> read_sweep_save() {
    if (const char* v = env_value("NORVIK_SWEEP_SAVE")) return std::string(v);
    return std::nullopt;
}

SweepSampler::SweepSampler() : last_exploit(std::numeric_limits<float>::quiet_NaN()) {}

void SweepSampler::on_progress(uint32_t iteration, uint32_t checked_at, float exploit, float seconds) {
    // Updated before the early return, so a solve that fails between checks can still report how
    // far it got.
    last_iteration = iteration;
    // Progress events repeat the latest check until the next one. Events at iterations 10, 11 and
    // 12 that all carry checked_at 10 leave one sample, at 10. A non-finite value is dropped
    // without marking the check as seen.
    if (checked_at == 0 || checked_at == last_check || !std::isfinite(exploit)) return;
    samples.push_back({checked_at, exploit, seconds});
    last_check = checked_at;
    last_exploit = exploit;
}

void SweepSampler::on_finished(uint32_t iterations, float exploit, float seconds) {
    if (!std::isfinite(exploit)) return;
    // A solve that ends on a check reports the same value again, and the tolerance keeps it from
    // being listed twice. If the values do differ, the same iteration can occur twice, and the
    // comparison table then shows the earlier sample.
    if (samples.empty() || std::fabs(samples.back().exploit - exploit) >= 1e-6f)
        samples.push_back({iterations, exploit, seconds});
}

std::string sweep_fixed(float v, int decimals) {
    // Non-finite values are spelled out here, so their texts do not depend on the formatting
    // library; the sign of a NaN is dropped.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", v, decimals);
}

std::string pad_left_aligned(std::string_view s, size_t width) {
    std::string out(s);
    // Text at or beyond the width comes back whole, so a longer label pushes its row to the right
    // instead of losing characters.
    size_t n = code_points(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_right_aligned(std::string_view s, size_t width) {
    size_t n = code_points(s);
    std::string out = n < width ? std::string(width - n, ' ') : std::string();
    out.append(s);
    return out;
}

std::string format_sweep_banner(const std::string& job_path, const std::array<uint8_t, 3>& flop,
                                uint32_t iterations, const std::array<float, 1326>& oop_weights,
                                const std::array<float, 1326>& ip_weights) {
    // The sum and the count differ when combinations have partial weights: weights of 1 and 0.5
    // print as 1.5 with 2 nonzero combos.
    auto weight_line = [](const char* who, const std::array<float, 1326>& w) {
        float sum = 0.0f;
        size_t nonzero = 0;
        for (float x : w) {
            sum += x;
            if (x > 0.0f) ++nonzero;
        }
        return fmt::format("[sweep]   {} weight   = {} ({} nonzero combos)\n", who, sweep_fixed(sum, 1), nonzero);
    };
    std::string s;
    s += "[sweep] starting DCFR parameter sweep\n";
    s += fmt::format("[sweep]   job          = {}\n", job_path);
    s += fmt::format("[sweep]   flop         = [{}, {}, {}]\n", flop[0], flop[1], flop[2]);
    s += fmt::format("[sweep]   max_iter     = {}\n", iterations);
    s += fmt::format("[sweep]   n_configs    = {}\n", sweep_configs().size());
    s += weight_line("OOP", oop_weights);
    s += weight_line("IP ", ip_weights);
    return s;
}

std::string format_config_header(size_t k, const SweepConfig& c) {
    // The total is the size of the table, not the number of rows to be run: under a limit of 3 the
    // last header still reads 3/11.
    return fmt::format("\n[sweep] === Config {}/{}: {} ===\n", k, sweep_configs().size(), c.label) +
           fmt::format("[sweep]   params: α={} β={} γ={} warmup={} reset={}\n", shortest_f32_plain(c.alpha),
                       shortest_f32_plain(c.beta), shortest_f32_plain(c.gamma), c.warmup, c.reset ? "on" : "off");
}

std::string format_completed_line(const SweepResult& r) {
    // Without samples, as after a solve that could not start, the value is NaN and prints as such.
    float last = r.samples.empty() ? std::numeric_limits<float>::quiet_NaN() : r.samples.back().exploit;
    return fmt::format("[sweep]   completed: {} iters, {}s wall, final exploit={}%\n", r.iterations,
                       sweep_fixed(r.wall, 1), sweep_fixed(last, 4));
}

std::string format_sweep_comparison(const std::vector<SweepResult>& results) {
    // The first match wins when an iteration occurs twice. A null result means this row has no
    // check there, shown as a dash in the table and left out of the ranking.
    auto first_at = [](const SweepResult& r, uint32_t iter) -> const SweepSample* {
        for (const auto& s : r.samples)
            if (s.iteration == iter) return &s;
        return nullptr;
    };

    // The set merges the iterations of all rows in ascending order without duplicates. Rows
    // checked at 10, 20 and at 10, 20, 30 give three columns, and columns.back() is the latest
    // check of the whole sweep.
    std::set<uint32_t> column_set;
    for (const auto& r : results)
        for (const auto& s : r.samples) column_set.insert(s.iteration);
    std::vector<uint32_t> columns(column_set.begin(), column_set.end());

    std::string o;
    o += "\n";
    o += kDoubleRule;
    o += "\n  DCFR Parameter Sweep — Convergence Comparison\n";
    o += kDoubleRule;
    o += "\n\n";

    o += pad_left_aligned("config", 32);
    for (uint32_t c : columns) append_cell(o, fmt::format("iter {}", c));
    append_cell(o, "wall (s)");
    o += "\n";

    o += std::string(32, '-');
    // Runs one step beyond the iteration columns, for the wall time column.
    for (size_t i = 0; i <= columns.size(); ++i) append_cell(o, std::string(10, '-'));
    o += "\n";

    for (const auto& r : results) {
        o += pad_left_aligned(r.label, 32);
        for (uint32_t c : columns) {
            const SweepSample* s = first_at(r, c);
            append_cell(o, s ? sweep_fixed(s->exploit, 4) : "—");
        }
        append_cell(o, sweep_fixed(r.wall, 1));
        o += "\n";
    }
    o += "\n";

    // Each sample is compared with the warm-up of its own row, and a check exactly at the warm-up
    // does not count. With a last check at 20, a row of warm-up 30 has none past it, but a row of
    // warm-up 10 does, and that one is enough for the rankings to be printed.
    bool past_warmup = false;
    for (const auto& r : results)
        for (const auto& s : r.samples) past_warmup = past_warmup || s.iteration > r.warmup;
    // The test for columns guards columns.back(). With no samples at all the note and the first
    // ranking are both skipped, and the second ranking lists each row as not reached.
    if (!columns.empty() && !past_warmup) {
        o += fmt::format("── No check after the warm-up: the last one (iter {}) still rates the starting strategy, "
                         "so nothing is ranked; raise --iters ──\n\n",
                         columns.back());
        o += kDoubleRule;
        o += "\n";
        return o;
    }

    if (!columns.empty()) {
        // Rows are compared only at the latest iteration of the sweep. A row that stopped at 180
        // while another reached 200 has no value there and is not ranked.
        uint32_t m = columns.back();
        struct Cand {
            const SweepResult* r;
            float exploit;
        };
        std::vector<Cand> cands;
        for (const auto& r : results)
            if (const SweepSample* s = first_at(r, m)) cands.push_back({&r, s->exploit});
        // The stable sort keeps ties in run order. The comparison needs values without NaN to be a
        // valid ordering, which the sampler ensures by recording finite values only.
        std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.exploit < b.exploit; });
        o += fmt::format("── Best convergence at iter {} ──\n", m);
        for (size_t i = 0; i < cands.size() && i < 5; ++i)
            o += fmt::format("  {}. {} exploit = {}%  (wall {}s)\n", i + 1, pad_left_aligned(cands[i].r->label, 32),
                             sweep_fixed(cands[i].exploit, 4), sweep_fixed(cands[i].r->wall, 1));
        o += "\n";
    }

    o += "── Iters to first reach exploit < 1.0% ──\n";
    struct Reach {
        const SweepResult* r;
        std::optional<uint32_t> iteration;
    };
    std::vector<Reach> reach;
    // The scan stops at the first sample strictly below 1.0, so exactly 1.0 does not count and a
    // later rise does not undo the hit.
    for (const auto& r : results) {
        Reach e{&r, std::nullopt};
        for (const auto& s : r.samples)
            if (s.exploit < 1.0f) {
                e.iteration = s.iteration;
                break;
            }
        reach.push_back(e);
    }
    // Rows that reached the mark come first, by iteration. Two rows that did not reach it compare
    // as equal, so the stable sort leaves them in run order.
    std::stable_sort(reach.begin(), reach.end(), [](const Reach& a, const Reach& b) {
        if (a.iteration && b.iteration) return *a.iteration < *b.iteration;
        return a.iteration.has_value() && !b.iteration.has_value();
    });
    for (size_t i = 0; i < reach.size(); ++i) {
        const auto& e = reach[i];
        std::string label = pad_left_aligned(e.r->label, 32);
        if (e.iteration) {
            o += fmt::format("  {}. {} iter {}\n", i + 1, label, *e.iteration);
        } else {
            float last = e.r->samples.empty() ? std::numeric_limits<float>::quiet_NaN() : e.r->samples.back().exploit;
            o += fmt::format("  {}. {} did not reach (final {}%)\n", i + 1, label, sweep_fixed(last, 4));
        }
    }
    o += "\n";
    o += kDoubleRule;
    o += "\n";
    return o;
}

namespace {

// Writes the bytes without a format string, so percent signs in the messages pass through
// unchanged. The flush makes each message visible while a long solve runs.
void print_err(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// One configuration: environment, request, solve, sampling and the optional save.
SweepResult run_one(size_t k, const SweepConfig& cfg, const Job& job, const TreeConfig& base, const Range& oop,
                    const Range& ip, const JobFlop& flop) {
    // Paired by index with the texts of sweep_env_texts, so both lists must keep the same order.
    static const char* const kVars[5] = {"DCFR_ALPHA", "DCFR_BETA", "DCFR_GAMMA", "DCFR_WARMUP", "DCFR_RESET"};
    auto texts = sweep_env_texts(cfg);
    // Under the engine's environment lock: a solve reads its options under the same lock.
    for (size_t i = 0; i < 5; ++i) gto::set_environment(kVars[i], texts[i].c_str());
    print_err(format_config_header(k, cfg));

    // The switches are read anew for each row, and one save path serves every row.
    const bool fallback = read_sweep_fallback();
    const auto save_path = read_sweep_save();
    SolverInput in;
    // The request is moved into the solve, so each row gets its own clone and the base stays
    // intact for the next.
    in.config = base.clone();
    in.br_interval = std::nullopt;
    in.oop_range = oop;
    in.ip_range = ip;
    in.cores = logical_cpu_count();
    in.algorithm = Algorithm::Dcfr;
    in.allow_compress_fallback = fallback;
    in.allow_bucket_fallback = fallback;
    // Batch mode leaves out the EV stage, so a solve whose game is to be saved runs without it.
    in.batch = save_path.has_value();
    in.device = read_sweep_device();
    in.flop = {poker_eval::Card(flop[0]), poker_eval::Card(flop[1]), poker_eval::Card(flop[2])};

    SweepResult result;
    // Filled in before anything can fail, so a failed row still appears in the table under its
    // label.
    result.label = cfg.label;
    result.warmup = cfg.warmup;
    SweepSampler sampler;
    const auto c0 = Clock::now();
    auto spawned = spawn_solve(std::move(in));
    if (!spawned.ok()) {
        // A solve that cannot start yields a row without samples, and the sweep goes on with the
        // next one.
        print_err(fmt::format("[sweep]   *** config {} FAILED: {}\n", cfg.label, spawned.error()));
        result.wall = seconds_since(c0);
        result.failed = true;
        print_err(format_completed_line(result));
        return result;
    }
    SolveHandle handle = std::move(spawned).value();
    const auto poll = std::chrono::milliseconds(sweep_poll_ms());
    // Every event is read in order, so each check is recorded at its own iteration however
    // late the drain comes.
    auto handle_event = [&](const SolverEvent& ev) {
        if (const auto* p = ev.get<SolverEvent::Progress>()) {
            sampler.on_progress(p->iteration, p->checked_at, p->exploit, seconds_since(c0));
        } else if (const auto* f = ev.get<SolverEvent::Finished>()) {
            // The game is taken from the slot only for saving. A missing game or a failed write is
            // reported but does not mark the row as failed.
            if (save_path) {
                const auto t = Clock::now();
                auto game = take_solve_outcome(*handle.outcome);
                if (!game) {
                    print_err("[sweep]   save skipped: no game\n");
                } else {
                    // The record says what this solve reached, not what was asked of it.
                    SolutionMeta meta = tree_config_with_result(job, f->iterations, f->exploit);
                    auto st = write_solution_file(*game, meta, *save_path);
                    if (st.ok())
                        print_err(fmt::format("[sweep]   saved {} in {}s\n", *save_path, sweep_fixed(seconds_since(t), 1)));
                    else
                        print_err(fmt::format("[sweep]   save FAILED: {}\n", st.error()));
                    game.reset();
                }
            }
            sampler.on_finished(f->iterations, f->exploit, f->seconds);
            // The solve's own duration, so the time spent on saving above is not counted.
            result.wall = f->seconds;
            result.iterations = f->iterations;
            return true;
        } else if (const auto* e = ev.get<SolverEvent::Error>()) {
            print_err(fmt::format("[sweep]   *** config {} FAILED: {}\n", cfg.label, e->text));
            // No duration comes with an error, so the time is measured from before the spawn.
            // Samples collected before the error are kept and still take part in the comparison.
            result.wall = seconds_since(c0);
            result.iterations = sampler.last_iteration;
            result.failed = true;
            return true;
        }
        return false;
    };
    // Draining never blocks, hence the pause between rounds. A solve thread that ends without a
    // final event is reported as an Error, so the loop still ends. Events behind a final one are
    // ignored.
    for (bool done = false; !done;) {
        for (const SolverEvent& ev : drain_all_solver_events(handle))
            if ((done = handle_event(ev))) break;
        if (!done) std::this_thread::sleep_for(poll);
    }
    result.samples = std::move(sampler.samples);
    print_err(format_completed_line(result));
    return result;
}

}  // namespace

Status run_dcfr_sweep(const std::string& job_path, uint32_t iterations) {
    auto loaded = load_job(job_path);
    if (!loaded.ok()) return err("failed to load job from {}: {}", job_path, loaded.error());
    const Job& job = *loaded;
    if (job.flops.empty()) return err("job {} has no flops", job_path);
    const JobFlop flop = job.flops.front();
    // A flop with a card of 52 or more, or a repeated card, would index past the card tables.
    if (auto st = validate_flop(flop); !st.ok()) return err("job {}: {}", job_path, st.error());
    auto oop = parse_range(job.oop_range);
    if (!oop.ok()) return err("OOP range parse: {}", oop.error());
    auto ip = parse_range(job.ip_range);
    if (!ip.ok()) return err("IP range parse: {}", ip.error());

    TreeConfig base = tree_config_from_job(job);
    // Replaces the job's own iteration count and exploitability target, so all rows are measured
    // under the same limits.
    base.max_iterations = iterations;
    base.target_exploit_pct = 0.0f;
    // What every solve would refuse is refused once, before any configuration runs.
    if (auto st = validate_spot_chips(base); !st.ok()) return st;
    if (auto st = validate_ranges_on_flop(*oop, *ip, flop); !st.ok()) return st;

    print_err(format_sweep_banner(job_path, flop, iterations, oop->weights, ip->weights));
    const auto t0 = Clock::now();
    const size_t limit = read_sweep_limit();

    std::vector<SweepResult> results;
    const auto& rows = sweep_configs();
    // Strictly one at a time: the schedule variables belong to the whole process, and two solves
    // at once would share them.
    for (size_t i = 0; i < limit; ++i) results.push_back(run_one(i + 1, rows[i], job, base, *oop, *ip, flop));

    print_err(fmt::format("\n[sweep] all configs complete in {}s\n", sweep_fixed(seconds_since(t0), 1)));
    std::string cmp = format_sweep_comparison(results);
    std::fwrite(cmp.data(), 1, cmp.size(), stdout);
    std::fflush(stdout);
    // Counted after the comparison is printed, so one failed row does not cost the results of the
    // others.
    const auto failed = std::count_if(results.begin(), results.end(), [](const SweepResult& r) { return r.failed; });
    if (failed > 0) return err("{} of {} configurations failed", failed, results.size());
    return {};
}

}  // namespace norvik
