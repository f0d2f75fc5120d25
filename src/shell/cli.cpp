/*
 * Reads the command line, runs the headless mode it names or the window, and builds the thread
 * pool both run in. Start-up opens the log, sets the allocator's environment variables, builds the
 * pool and then enters its arena to dispatch; an exit code from there ends the program, otherwise
 * the window or a usage text follows. Pinning is done by an observer attached to the arena, which
 * changes a worker's processor mask on entry and puts the old one back on exit.
 */
#include "src/shell/cli.h"

#include "common/log.h"
#include "common/platform/system.h"
#include "common/text.h"
#include "src/shell/first_launch.h"

#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <pthread.h>
#include <sched.h>

namespace norvik {

namespace {

constexpr const char* kVersion = "0.9.46 beta";

// from_chars takes no leading "+", so one is stripped first; a second one fails the digit test. A
// value too large for T comes back as an error code, which gives nothing instead of a wrapped
// number.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Pins worker i of the compute pool's arena to the i-th kept processor while it works
// there. Workers move between arenas (a solve's arena takes them from the same market),
// so the observer watches this arena only and gives a worker its mask back when it leaves.
class PinObserver : public tbb::task_scheduler_observer {
public:
    PinObserver(tbb::task_arena& arena, std::vector<int> cpus)
        : tbb::task_scheduler_observer(arena), cpus_(std::move(cpus)) {
        observe(true);
    }
    // Observation has to stop here, while the derived object is still whole; left to the base
    // destructor, a callback could arrive after cpus_ is gone.
    ~PinObserver() override { observe(false); }
    void on_scheduler_entry(bool is_worker) override {
        // Application threads that enter through execute() keep the mask they had; only the
        // library's workers are pinned.
        if (!is_worker) return;
        int i = tbb::this_task_arena::current_thread_index();
        if (i < 0 || size_t(i) >= cpus_.size()) return;
        Saved& saved = saved_mask();
        // The old mask must be read before pinning overwrites it. If reading fails, held stays
        // false and the exit callback leaves the thread's mask alone.
        saved.held = ::pthread_getaffinity_np(::pthread_self(), sizeof saved.mask, &saved.mask) == 0;
        pin_current_thread(cpus_[size_t(i)]);
    }
    void on_scheduler_exit(bool is_worker) override {
        if (!is_worker) return;
        Saved& saved = saved_mask();
        if (saved.held) ::pthread_setaffinity_np(::pthread_self(), sizeof saved.mask, &saved.mask);
        saved.held = false;
    }

private:
    struct Saved {
        cpu_set_t mask;
        bool held = false;
    };
    // Entry and exit callbacks run on the thread concerned, so a thread-local record links the two
    // without a lock.
    static Saved& saved_mask() {
        thread_local Saved saved;
        return saved;
    }
    std::vector<int> cpus_;
};

}  // namespace

std::optional<size_t> find_option(const std::vector<std::string>& args, std::string_view word) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == word) return i;
    return std::nullopt;
}

// Uses the first occurrence and takes the next argument whatever it looks like: in "--out --iters
// 5" the value of "--out" is "--iters".
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view word) {
    auto i = find_option(args, word);
    if (!i || *i + 1 >= args.size()) return std::nullopt;
    return args[*i + 1];
}

std::optional<int32_t> parse_zstd_level(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // One sign is already gone, and parse_unsigned would accept another "+". Replacing such a
    // rest, or an empty one, with "x" makes it fail, so "-+5" and "-" are refused.
    auto mag = parse_unsigned<uint32_t>(s.empty() || s.front() == '+' ? std::string_view("x") : s);
    if (!mag) return std::nullopt;
    int64_t v = neg ? -int64_t(*mag) : int64_t(*mag);
    // The magnitude can reach 4294967295, so the range is checked in 64 bits: -2147483648 passes
    // and 2147483648 does not.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return int32_t(v);
}

std::optional<uint32_t> parse_iters(std::string_view s) { return parse_unsigned<uint32_t>(s); }
std::optional<uint64_t> parse_limit(std::string_view s) { return parse_unsigned<uint64_t>(s); }

// In each branch missing operands are reported with code 2 before an empty mode function is
// reported with code 1. Since the branches run in sequence, a command line naming two modes runs
// the one tested first here, whatever their order in the arguments.
std::optional<int> dispatch_modes(const std::vector<std::string>& args, const CliModes& modes) {
    auto unavailable = [](const char* tag, const char* mode) {
        report_line("[{}] error: {} is not available in this build", tag, mode);
        return 1;
    };
    if (auto i = find_option(args, "--dcfr-sweep")) {
        if (*i + 1 >= args.size()) {
            write_report_line("usage: --dcfr-sweep <job.json> [--iters N]");
            return 2;
        }
        // Stays at 200 when "--iters" is absent, has no value or has one that does not parse; a
        // bad number is not a usage error.
        uint32_t iters = 200;
        if (auto v = option_value(args, "--iters"))
            if (auto n = parse_iters(*v)) iters = *n;
        if (!modes.dcfr_sweep) return unavailable("sweep", "--dcfr-sweep");
        auto st = modes.dcfr_sweep(args[*i + 1], iters);
        if (!st.ok()) {
            report_line("[sweep] error: {}", st.error());
            return 1;
        }
        return 0;
    }
    if (auto i = find_option(args, "--reexport-norvik")) {
        if (*i + 2 >= args.size()) {
            write_report_line(
                "usage: --reexport-norvik <in.nrx|in_dir> <out_dir> [--zstd N] [--limit N] [--export-format json|norvik]");
            return 2;
        }
        if (!modes.reexport) return unavailable("reexport", "--reexport-norvik");
        // The mode receives the whole argument list and reads its own options. Its error text is
        // not reported here, only turned into exit code 1.
        auto r = modes.reexport(args);
        return r.ok() ? 0 : 1;
    }
    if (auto i = find_option(args, "--grade-ev")) {
        if (*i + 1 >= args.size()) {
            write_report_line("usage: --grade-ev <graded-session.json> [--out <path>]");
            return 2;
        }
        // Without "--out" the output path is the session's own path.
        std::string out = args[*i + 1];
        if (auto o = option_value(args, "--out")) out = *o;
        if (!modes.grade_ev) return unavailable("grade-ev", "--grade-ev");
        auto st = modes.grade_ev(args[*i + 1], out);
        if (!st.ok()) {
            report_line("[grade-ev] error: {}", st.error());
            return 1;
        }
        return 0;
    }
    if (auto i = find_option(args, "--batch-export")) {
        if (*i + 2 >= args.size()) {
            write_report_line("usage: --batch-export <in_dir> <out_dir> [--zstd N]");
            return 2;
        }
        if (!modes.batch_export) return unavailable("batch-export", "--batch-export");
        return modes.batch_export(args);
    }
    return std::nullopt;
}

struct ComputePool::State {
    // Declared first so the observer, which refers to it, goes first.
    std::unique_ptr<tbb::task_arena> arena;
    std::unique_ptr<PinObserver> pin;
};

// Constructor and destructor are defined after State because unique_ptr needs the complete type to
// create and delete it; the header only declares it.
ComputePool::ComputePool() : state_(std::make_unique<State>()) {}
ComputePool::~ComputePool() = default;

std::unique_ptr<ComputePool> build_compute_pool() {
    auto pool = std::make_unique<ComputePool>();
    auto allowed = allowed_processors();
    if (!allowed) {
        write_log_line("[main] processor affinity unavailable; the compute pool keeps its default size");
        // A pool without an arena is still usable: execute() then calls the body directly.
        return pool;
    }
    std::vector<int> kept = *allowed;
    if (const char* env = std::getenv("NORVIK_EXPORT_THREADS")) {
        // The variable can only lower the count. With 16 allowed processors "4" keeps the first
        // four, while "0", "32" or text that is no number leaves all 16.
        if (auto n = parse_limit(trim(env)); n && *n > 0 && *n < kept.size()) kept.resize(size_t(*n));
    }
    if (!kept.empty()) pool->install(kept);
    std::string cores;
    for (int c : kept) cores += fmt::format("{}{}", cores.empty() ? "" : ",", c);
    log_line("[main] compute pool: {} workers pinned to cores {}", kept.size(), cores);
    return pool;
}

void ComputePool::install(const std::vector<int>& cpus) {
    // The observer refers to the old arena, so it must go before the next line destroys that
    // arena.
    state_->pin.reset();
    // The second argument reserves one slot for an application thread, so with eight processors
    // the caller of execute() and up to seven workers share the arena.
    state_->arena = std::make_unique<tbb::task_arena>(int(cpus.size()), 1);
    state_->arena->initialize();
    state_->pin = std::make_unique<PinObserver>(*state_->arena, cpus);
}

int ComputePool::execute(const std::function<int()>& body) {
    if (!state_->arena) return body();
    return state_->arena->execute([&] { return body(); });
}

int run_cli(int argc, char** argv, const GuiRun& gui) {
    open_log_file();
    // The kernels choose AVX2 at run time; without it everything still works, only slower,
    // and the user is told why.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) {
        constexpr const char* kNoAvx2 =
            "[main] this processor has no AVX2: NORVIK runs its portable kernels, and solves take longer";
        write_log_line(kNoAvx2);
        std::fprintf(stderr, "%s\n", kNoAvx2);
    }
    ::setenv("MIMALLOC_LARGE_OS_PAGES", "1", 1);
    ::setenv("MIMALLOC_RESERVE_HUGE_OS_PAGES", "4", 1);
    auto pool = build_compute_pool();
    // Argument 0 stays in the list, so positions found in it match argv. In the dispatch below, -1
    // stands for "no mode named" and lets start-up continue.
    std::vector<std::string> args(argv, argv + argc);
    // The modes and the window run inside the compute pool's arena: their parallel work
    // (saves, exports) takes its workers, while each solve keeps an arena of its own.
    if (auto code = pool->execute([&] { return dispatch_modes(args, default_modes()).value_or(-1); }); code != -1)
        return code;
    if (gui) {
        // Headless modes have returned by now, so folder set-up runs only on the way to the
        // window. The options are taken from the arguments before that set-up.
        GuiOptions options = gui_options(args);
        bootstrap_user_data();
        return pool->execute([&] { return gui(options); });
    }

    fmt::print("NORVIK {}\n\n", kVersion);
    fmt::print("The window is not part of this build yet. Headless modes:\n"
               "  norvik --dcfr-sweep <job.json> [--iters N]\n"
               "  norvik --grade-ev <graded-session.json> [--out <path>]\n"
               "  norvik --reexport-norvik <in.nrx|in_dir> <out_dir> [--export-format json|norvik]\n"
               "Messages of the modes go to the log");
    if (auto p = log_file_path()) fmt::print(" ({})", p->string());
    fmt::print(".\n");
    return 0;
}

}  // namespace norvik
