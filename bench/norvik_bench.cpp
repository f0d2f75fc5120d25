// norvik-bench: solves one spot on all cores down to a target exploitability and reports
// speed, memory and a deterministic signature of the strategy sums. The built-in spot is a
// single-raised-pot flop with two bet sizes per street; --job solves a job file's flop.
// Everything runs inside one task arena of the requested width, like a real solve.
#include "bench/bandwidth_probe.h"
#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/iso.h"
#include "common/alloc.h"
#include "common/fs.h"
#include "poker_eval/eval/seven.h"
#include "src/spot/jobs.h"
#include "src/spot/range.h"
#include "src/solution_io/rebuild.h"
#include "src/solution_io/writer.h"
#include "src/solve/solver.h"
#include "src/spot/spot_limits.h"
#include "src/spot/tree_config.h"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr const char* kUsage =
    "usage: norvik-bench [--job FILE [--flop I]] [--threads N] [--iters N] [--target PCT] [--check-every K] "
    "[--f16] [--buckets K] [--no-iso] [--driver [--device cpu|gpu|auto]] [--save FILE] [--load FILE] [--help]";

// The command line after parsing. `run` picks a route from `load`, then `driver`, and otherwise
// the engine loop; `flop_index` counts from 0 and matters only with `job`. With `iters` 0 the
// engine loop measures the starting strategy without iterating.
struct Options {
    std::optional<std::string> job;
    std::size_t flop_index = 0;
    std::size_t threads = 0;  // 0: one per hardware thread
    std::uint64_t iters = 1000;
    float target = 0.3f;
    std::uint64_t check_every = 10;
    bool f16 = false;
    std::uint64_t buckets = 0;
    bool iso = true;
    bool driver = false;  // run the spot through the solve driver instead of the engine loop
    std::optional<norvik::SolverDevice> device;  // the driver's device choice (cpu when absent)
    std::optional<std::string> save;
    std::optional<std::string> load;
};

// Accepts a string only when the whole of it is a number in T's range: "12x" stops before the end
// and fails, as do an empty string and a leading space or plus sign. `out` may already be changed
// on failure, so callers must drop it then.
template <typename T>
bool parse_number(const std::string& s, T& out) {
    const char* end = s.data() + s.size();
    auto r = std::from_chars(s.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Goes through the arguments once from left to right, so a repeated option keeps its last value. A
// bad argument prints the usage to stderr and gives nullopt, which `main` turns into exit code 2;
// --help ends the process here with 0.
std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves `i` on to the value it returns, so the loop does not read that value as an option.
        // It gives nullopt when the option is the last argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            std::printf("%s\n", kUsage);
            std::exit(0);
        } else if (a == "--f16") {
            o.f16 = true;
        } else if (a == "--no-iso") {
            o.iso = false;
        } else if (a == "--driver") {
            o.driver = true;
        } else if (a == "--device") {
            ok = (v = value()).has_value();
            if (ok && *v == "cpu")
                o.device = norvik::SolverDevice::Cpu;
            else if (ok && *v == "gpu")
                o.device = norvik::SolverDevice::Gpu;
            else if (ok && *v == "auto")
                o.device = norvik::SolverDevice::Auto;
            else
                ok = false;
        } else if (a == "--save") {
            ok = (v = value()).has_value();
            if (ok) o.save = *v;
        } else if (a == "--load") {
            ok = (v = value()).has_value();
            if (ok) o.load = *v;
        } else if (a == "--job") {
            ok = (v = value()).has_value();
            if (ok) o.job = *v;
        } else if (a == "--flop") {
            ok = (v = value()) && parse_number(*v, o.flop_index);
        } else if (a == "--threads") {
            // An explicit 0 is refused; leaving the option out is how one thread per hardware
            // thread is chosen.
            ok = (v = value()) && parse_number(*v, o.threads) && o.threads > 0;
        } else if (a == "--iters") {
            ok = (v = value()) && parse_number(*v, o.iters);
        } else if (a == "--target") {
            ok = (v = value()) && parse_number(*v, o.target);
        } else if (a == "--check-every") {
            // Zero has to be refused because both solve loops take the iteration number modulo
            // this value.
            ok = (v = value()) && parse_number(*v, o.check_every) && o.check_every > 0;
        } else if (a == "--buckets") {
            ok = (v = value()) && parse_number(*v, o.buckets);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "bad argument '%s'\n%s\n", a.c_str(), kUsage);
            return std::nullopt;
        }
    }
    // Only the driver chooses a device; the engine loop always runs on the processor.
    if (o.device && !o.driver) {
        std::fprintf(stderr, "--device needs --driver\n%s\n", kUsage);
        return std::nullopt;
    }
    return o;
}

// The built-in spot: button open against the big blind's call, 5.5 bb pot, 97.5 bb behind.
constexpr const char* kBuiltinOop =
    "22:50, 33:50, 44:50, 55:50, 66:50, 77:50, 88:50, 99:50, TT:25, JJ:25, A2s, A3s, A4s, A5s, A6s, A7s, "
    "A8s, A9s, ATs:50, AJs:50, K5s+, Q8s+, J8s+, T8s+, 97s+, 86s+, 75s+, 64s+, 54s, A9o, ATo, AJo, KTo+, "
    "QTo+, JTo";
constexpr const char* kBuiltinIp =
    "22+, A2s+, K6s+, Q8s+, J8s+, T8s+, 98s, 87s, 76s, 65s, A8o+, A5o, KTo+, QTo+, JTo";
constexpr const char* kBuiltinFlop = "Qh8c3c";

// What a solve needs, whether it comes from the built-in constants or from a job file. Both the
// engine loop and the driver read it, and `save_game` writes its config and ranges into the file.
struct Spot {
    norvik::TreeConfig config;
    norvik::Range oop, ip;
    std::array<poker_eval::Card, 3> flop{};
};

// Amounts are in hundredths of a big blind: 550 is the 5.5 bb pot and 9750 the 97.5 bb behind. The
// ranges go through the same parser as a job's, so a mistake in the constants comes back as an
// error.
norvik::Result<Spot> builtin_spot() {
    Spot s;
    s.config.starting_pot = 550;
    s.config.effective_stack = 9750;
    for (auto* b : {&s.config.flop_bets, &s.config.turn_bets, &s.config.river_bets}) *b = {"33,75", "33,75"};
    for (auto* r : {&s.config.flop_raises, &s.config.turn_raises, &s.config.river_raises}) *r = {"60", "60"};
    s.config.turn_donks = "";
    s.config.river_donks = "";
    s.config.max_raises_per_street = 1;
    auto oop = norvik::parse_range(kBuiltinOop);
    if (!oop.ok()) return oop.context("built-in OOP range");
    auto ip = norvik::parse_range(kBuiltinIp);
    if (!ip.ok()) return ip.context("built-in IP range");
    s.oop = *oop, s.ip = *ip;
    const std::string f = kBuiltinFlop;
    // Each card takes two characters, so i = 0, 1, 2 cut "Qh", "8c" and "3c" from the flop string.
    for (std::size_t i = 0; i < 3; ++i) s.flop[i] = poker_eval::parse_card(f.substr(2 * i, 2)).value();
    return s;
}

// The index is checked before `flops` is read with it, and the flop is validated before its values
// are cast to cards. Errors carry the job's path as context.
norvik::Result<Spot> job_spot(const std::string& path, std::size_t index) {
    auto job = norvik::load_job(path);
    if (!job.ok()) return job.context(fmt::format("job {}", path));
    if (index >= job->flops.size())
        return norvik::err("job {}: flop {} out of range ({} flops)", path, index, job->flops.size());
    if (auto st = norvik::validate_flop(job->flops[index]); !st.ok()) return st.context(fmt::format("job {}", path));
    Spot s;
    s.config = norvik::tree_config_from_job(*job);
    auto oop = norvik::parse_range(job->oop_range);
    if (!oop.ok()) return oop.context(fmt::format("job {}: OOP range", path));
    auto ip = norvik::parse_range(job->ip_range);
    if (!ip.ok()) return ip.context(fmt::format("job {}: IP range", path));
    s.oop = *oop, s.ip = *ip;
    for (std::size_t i = 0; i < 3; ++i) s.flop[i] = poker_eval::Card(job->flops[index][i]);
    return s;
}

// Peak resident memory of the process so far, from Linux's status file; 0 where that file or the
// line is absent. `stod` skips the padding and stops at the unit, so "VmHWM: 204800 kB" gives 200
// MiB.
double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
    return 0.0;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// `seconds` times the iterations alone; `seconds_with_checks` adds the exploitability checks,
// which is what a solve to a target costs.
void print_result(const gto::Solver& s, std::uint64_t iterations, double seconds, double check_seconds, float pct) {
    std::uint64_t entries = 0, single = 0;
    for (std::size_t i = 0; i < s.tree.nodes.size(); ++i) {
        entries += s.strategy_sum.row_len(i);
        const gto::Node& nd = s.tree.nodes[i];
        // What a row-less single-action node saves (or would save), in entries of its width.
        if (gto::tree_view::is_decision(nd) && nd.child_count == 1)
            single += gto::decision_row_width(s, i);
    }
    // The peak is read before the root values and the signature are computed, so memory they need
    // does not count towards the solve.
    const double rss = peak_rss_mib();
    const gto::RootValues ev = gto::root_values(s);
    std::printf(
        "result: iterations=%llu seconds=%.3f check_seconds=%.3f seconds_with_checks=%.3f iter_per_s=%.3f "
        "exploitability_pct=%.4f "
        "tree_nodes=%zu entries=%llu hands_oop=%zu hands_ip=%zu peak_rss_mib=%.1f signature=%016llx "
        "ev_oop=%.4f ev_ip=%.4f single_action_entries=%llu\n",
        (unsigned long long)iterations, seconds, check_seconds, seconds + check_seconds,
        seconds > 0 ? double(iterations) / seconds : 0.0,
        double(pct), s.tree.nodes.size(), (unsigned long long)entries, s.oop.size(), s.ip.size(), rss,
        (unsigned long long)gto::strategy_signature(s), double(ev.oop), double(ev.ip),
        (unsigned long long)single);
}

// The memory-bandwidth floor of a full iteration (two traversals) on this machine and how
// far above it the solve ran. The probe runs after the peak memory is read, on a buffer as
// large as the two stores: a smaller one can sit in the host's caches, which the stores
// cannot, and would put the floor below what the iteration's own rows allow.
void print_floor(const gto::Solver& s, double seconds, double regret_bytes) {
    // A full iteration is two engine iterations, one per player's traversal, so fewer than two
    // give nothing to compare. `regret_bytes` comes from the caller because the regret store is
    // already emptied by now.
    if (s.iteration < 2 || !(seconds > 0.0)) return;
    const double strategy_bytes = double(s.strategy_sum.total()) * double(s.strategy_sum.bytes_per_entry());
    const double bytes = bench::full_iteration_bytes(regret_bytes, strategy_bytes);
    const double bw = bench::rmw_bandwidth(bench::probe_bytes(regret_bytes, strategy_bytes));
    if (!(bw > 0.0)) {
        std::printf("floor: the bandwidth probe found no memory for its buffer\n");
        return;
    }
    // Bytes over bytes per second, in milliseconds: 4e9 bytes at 2e10 per second give a floor of
    // 200 ms.
    const double floor_ms = bytes / bw * 1e3;
    // The 2.0 turns time per engine iteration into time per full one: 30 s over 100 iterations is
    // 600 ms, three times a 200 ms floor.
    const double ms = seconds / double(s.iteration) * 2.0 * 1e3;
    std::printf("floor: bytes_per_iteration=%.0f rmw_gib_s=%.2f floor_ms=%.2f ms_per_iteration=%.2f floor_ratio=%.2f\n",
                bytes, bw / double(1u << 30), floor_ms, ms, ms / floor_ms);
}

// Writes the solved game as a solution file and reports the time and size.
int save_game(const gto::Solver& s, const Spot& spot, const std::string& path, std::uint64_t iterations, float pct) {
    norvik::SolutionMeta meta;
    meta.iterations = std::uint32_t(iterations);
    meta.exploitability = pct;
    meta.config = spot.config;
    meta.oop_range = norvik::format_range(spot.oop);
    meta.ip_range = norvik::format_range(spot.ip);
    const auto t = Clock::now();
    auto st = norvik::write_solution_file(s, meta, path);
    if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    std::error_code ec;
    // With `ec` a failed size query does not throw; the line then shows 0 bytes and the save still
    // counts as a success.
    auto bytes = std::filesystem::file_size(path, ec);
    std::printf("save: file=%s seconds=%.3f bytes=%llu\n", path.c_str(), since(t), (unsigned long long)(ec ? 0 : bytes));
    return 0;
}

// Opens a solution file and reports the loaded game like a solved one.
int load_game(const std::string& path) {
    const auto t = Clock::now();
    auto opened = norvik::read_solution_file(path);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    std::printf("load: file=%s seconds=%.3f\n", path.c_str(), since(t));
    // No solving took place, so both times are 0 and `print_result` shows 0 iterations per second
    // instead of dividing by zero.
    print_result(opened->solver, opened->meta.iterations, 0.0, 0.0, opened->meta.exploitability);
    std::printf("note: stored strategies are quantised to one byte per hand and action, so this signature differs "
                "from the one of the game that was saved\n");
    return 0;
}

// The same spot through the solve driver (its own thread and arena, events, outcome slot):
// the per-iteration cost it adds over the engine loop is what this measures.
int run_driver(const Options& o, const Spot& spot, std::size_t threads) {
    norvik::SolverInput in;
    in.config = spot.config;
    in.config.max_iterations = std::uint32_t(o.iters);
    in.config.target_exploit_pct = o.target;
    in.config.use_compression = o.f16;
    in.br_interval = std::uint32_t(o.check_every);
    in.oop_range = spot.oop;
    in.ip_range = spot.ip;
    in.cores = threads;
    in.batch = true;
    in.flop = spot.flop;
    in.device = o.device.value_or(norvik::SolverDevice::Cpu);
    // Both variables belong to the whole process and are set before `spawn_solve`, since the solve
    // runs on a thread of its own once that returns.
    if (!o.iso) ::setenv("USE_ISO", "0", 1);
    if (o.buckets > 0) ::setenv("NORVIK_TEST_RIVER_BUCKETS", std::to_string(o.buckets).c_str(), 1);
    auto h = norvik::spawn_solve(std::move(in));
    if (!h.ok()) {
        std::fprintf(stderr, "%s\n", h.error().c_str());
        return 1;
    }
    std::optional<Clock::time_point> started;
    // A value that no ordinary iteration number equals, so a first progress event at iteration 0
    // is still printed.
    std::uint32_t last_iter = UINT32_MAX;
    for (;;) {
        auto ev = norvik::drain_solver_events(*h);
        if (const auto* p = ev.get<norvik::SolverEvent::Progress>()) {
            // The clock starts at the first progress event rather than at the spawn, which leaves
            // out the set-up before it.
            if (!started) started = Clock::now();
            // Polling can see the same iteration more than once, hence the comparison with the
            // last one. Iterations that fall between two polls are not printed.
            if (p->iteration != last_iter && (p->iteration % o.check_every == 0)) {
                std::printf("iter=%u elapsed_s=%.3f exploitability_pct=%.4f\n", p->iteration, since(*started), double(p->exploit));
                std::fflush(stdout);
            }
            last_iter = p->iteration;
        } else if (const auto* e = ev.get<norvik::SolverEvent::Error>()) {
            std::fprintf(stderr, "%s\n", e->text.c_str());
            return 1;
        } else if (const auto* f = ev.get<norvik::SolverEvent::Finished>()) {
            double loop = started ? since(*started) : 0.0;
            // The finished event carries the figures, while the game itself is fetched from the
            // outcome slot, which can be empty.
            auto game = norvik::take_solve_outcome(*h->outcome);
            if (!game) {
                std::fprintf(stderr, "the solve left no game\n");
                return 1;
            }
            // Where the driver solved it, and why not on the card when it fell back.
            const char* kind = f->backend.kind == norvik::SolveBackend::Kind::Gpu           ? "gpu"
                               : f->backend.kind == norvik::SolveBackend::Kind::CpuFallback ? "cpu-fallback"
                                                                                              : "cpu";
            if (f->backend.reason)
                std::printf("backend: %s reason=%s\n", kind, f->backend.reason->c_str());
            else
                std::printf("backend: %s\n", kind);
            // The check time is passed as 0 because this clock runs through from the first
            // progress event to the finish; time spent on checks in between is already inside
            // `loop`.
            print_result(*game, f->iterations, loop, 0.0, f->exploit);
            if (o.save) return save_game(*game, spot, *o.save, f->iterations, f->exploit);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Loading comes first and builds no spot, so the solve options have no effect with --load.
// Otherwise the chips are validated before either route builds on the config. The result is the
// process's exit code.
int run(const Options& o, std::size_t threads) {
    if (o.load) return load_game(*o.load);
    auto spot = o.job ? job_spot(*o.job, o.flop_index) : builtin_spot();
    if (!spot.ok()) {
        std::fprintf(stderr, "%s\n", spot.error().c_str());
        return 1;
    }
    if (auto st = norvik::validate_spot_chips(spot->config); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    if (o.driver) return run_driver(o, *spot, threads);
    norvik::SolverInput input;
    input.config = spot->config;
    gto::TreeBuildConfig build_cfg = norvik::build_tree_config(input);
    // The driver's limit: an oversized tree is refused before it exhausts memory.
    build_cfg.max_nodes = norvik::tree_node_limit(norvik::system_memory().available_bytes());
    const std::vector<gto::Card> flop(spot->flop.begin(), spot->flop.end());
    // Hands that share a card with the flop are dropped before the symmetry test and the solver
    // see the ranges, and a range can end up empty this way.
    auto oop = gto::filter_combos_by_board(norvik::collect_weighted_combos(spot->oop), flop);
    auto ip = gto::filter_combos_by_board(norvik::collect_weighted_combos(spot->ip), flop);
    if (oop.empty() || ip.empty()) {
        std::fprintf(stderr, "a range holds no hand on this flop\n");
        return 1;
    }
    bool iso = o.iso;
    // Merging suits needs ranges that treat those suits alike. If they do not, the solve goes on
    // with the full tree instead of stopping. This test has to come before the ranges are moved
    // into the solver.
    if (iso && !gto::ranges_suit_symmetric(flop, oop, ip)) {
        std::fprintf(stderr, "[tree-build] iso off: ranges are not suit-symmetric\n");
        iso = false;
    }
    auto tree = iso ? gto::build_tree_iso(build_cfg, spot->flop) : gto::build_tree(build_cfg, spot->flop);
    if (!tree.ok()) {
        std::fprintf(stderr, "build tree: %s\n", tree.error().c_str());
        return 1;
    }
    poker_eval::HandEvaluatorHandle evaluator = poker_eval::build_seven_eval_tables();
    auto solver_r = gto::from_live(std::move(tree).value(), flop, std::move(oop), std::move(ip), evaluator, o.f16,
                                   o.buckets, true);  // lets go of the tables after the precompute, as the driver does
    if (!solver_r.ok()) {
        std::fprintf(stderr, "%s\n", solver_r.error().c_str());
        return 1;
    }
    gto::Solver s = std::move(solver_r).value();
    s.budget = o.iters;

    double seconds = 0.0, check_seconds = 0.0;
    float pct = 0.0f;
    // Checks are timed apart from the iterations, so `elapsed_s` shows iteration time alone. `pct`
    // keeps the latest result for the target test and the final report.
    auto check = [&] {
        const auto t = Clock::now();
        pct = gto::compute_exploitability(s).percent;
        check_seconds += since(t);
        std::printf("iter=%llu elapsed_s=%.3f exploitability_pct=%.4f\n", (unsigned long long)s.iteration, seconds,
                    double(pct));
        std::fflush(stdout);
    };
    // With no iterations the loop below is skipped, so this is the only check and gives the
    // starting strategy's exploitability.
    if (o.iters == 0) check();
    while (s.iteration < o.iters) {
        const auto t = Clock::now();
        gto::run_iteration(s);
        seconds += since(t);
        // The last iteration is checked as well, so the reported figure belongs to the final
        // strategy: 25 iterations checked every 10 are measured at 10, 20 and 25. The target is
        // tested only at these points, so a solve can run past it by up to `check_every` - 1
        // iterations.
        if (s.iteration % o.check_every == 0 || s.iteration == o.iters) {
            check();
            if (pct <= o.target) break;
        }
    }

    // Finish like the driver: the regrets go, then the EV pass, inside the peak memory.
    const double regret_bytes = double(s.regrets.total()) * double(s.regrets.bytes_per_entry());
    // Replacing the store frees the regrets before the EV pass needs memory. Their size had to be
    // taken first, as `print_floor` uses it later.
    s.regrets = gto::RegretStore();
    norvik::release_free_memory();
    const auto t_ev = Clock::now();
    gto::compute_evs(s);
    std::printf("evs: seconds=%.3f\n", since(t_ev));
    print_result(s, s.iteration, seconds, check_seconds, pct);
    // Comes after `print_result` has read the peak memory, because the probe's own buffer can be
    // as large as 1 GiB.
    print_floor(s, seconds, regret_bytes);
    if (o.save) return save_game(s, *spot, *o.save, s.iteration, pct);
    return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a failed run or a caught panic, and 2 for bad arguments.
int main(int argc, char** argv) {
    const auto opts = parse_args(argc, argv);
    if (!opts) return 2;
    // `hardware_concurrency` may return 0 when the count is unknown, so at least one thread is
    // used.
    const std::size_t threads = opts->threads ? opts->threads : std::max(1u, std::thread::hardware_concurrency());
    tbb::task_arena arena{int(threads)};
    try {
        // Running inside the arena gives the engine loop and the bandwidth probe the same width.
        // The driver has an arena of its own and gets the width through `threads`.
        return arena.execute([&] { return run(*opts, threads); });
    } catch (const norvik::Panic& p) {
        std::fprintf(stderr, "internal error: %s\n", p.what());
        return 1;
    }
}
