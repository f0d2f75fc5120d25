// The dispatcher, its number options and the log, through the real executable where the
// process-wide state (log slot, exit codes) matters.
#include "tests/src/run_command.h"
#include "src/shell/cli.h"

#include "common/fs.h"
#include "common/platform/system.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

struct Run {
    int code;
    std::string out;
};

// Runs the program with APPDATA pointing at `appdata`; returns exit code and stdout.
Run run_norvik(const fs::path& appdata, const std::string& args) {
    std::string cmd = fmt::format("APPDATA='{}' '{}' {} 2>/dev/null", appdata.string(), NORVIK_BINARY, args);
    const norvik::testing::CommandRun run = norvik::testing::run_command(cmd);
    const std::string& out = run.out;
    return {run.code, out};
}

fs::path temp_dir(const char* tag) {
    auto d = fs::temp_directory_path() / fmt::format("norvik-{}-{}", tag, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string log_text(const fs::path& appdata) { return read_file(appdata / "norvik" / "norvik.log").value(); }

}  // namespace

TEST(Cli, NumberOptions) {
    EXPECT_EQ(parse_zstd_level("abc"), std::nullopt);
    EXPECT_EQ(parse_zstd_level("-5"), -5);
    EXPECT_EQ(parse_zstd_level("+7"), 7);
    EXPECT_EQ(parse_zstd_level("-"), std::nullopt);
    EXPECT_EQ(parse_zstd_level("99999999999"), std::nullopt);
    EXPECT_EQ(parse_iters("+50"), 50u);
    EXPECT_EQ(parse_iters("-50"), std::nullopt);
    EXPECT_EQ(parse_iters("4294967296"), std::nullopt);
    EXPECT_EQ(parse_limit("0"), 0u);
    EXPECT_EQ(parse_limit(""), std::nullopt);
}

TEST(Cli, ModeOrderAndUsage) {
    std::vector<std::string> called;
    CliModes m;
    m.dcfr_sweep = [&](const std::string& job, uint32_t iters) -> Status {
        called.push_back(fmt::format("sweep {} {}", job, iters));
        return {};
    };
    m.grade_ev = [&](const std::string& s, const std::string& out) -> Status {
        called.push_back(fmt::format("grade {} {}", s, out));
        return err_text("boom");
    };
    using V = std::vector<std::string>;
    // Mode order, not argument order, decides.
    EXPECT_EQ(dispatch_modes(V{"norvik", "--grade-ev", "s.json", "--dcfr-sweep", "j.json"}, m), 0);
    EXPECT_EQ(called.back(), "sweep j.json 200");
    EXPECT_EQ(dispatch_modes(V{"norvik", "--dcfr-sweep", "j.json", "--iters", "+50"}, m), 0);
    EXPECT_EQ(called.back(), "sweep j.json 50");
    EXPECT_EQ(dispatch_modes(V{"norvik", "--grade-ev", "s.json"}, m), 1);
    EXPECT_EQ(called.back(), "grade s.json s.json");
    EXPECT_EQ(dispatch_modes(V{"norvik", "--grade-ev", "s.json", "--out", "o.json"}, m), 1);
    EXPECT_EQ(called.back(), "grade s.json o.json");
    size_t before = called.size();
    EXPECT_EQ(dispatch_modes(V{"norvik", "--dcfr-sweep"}, m), 2);
    EXPECT_EQ(dispatch_modes(V{"norvik", "--reexport-norvik", "a"}, m), 2);
    EXPECT_EQ(dispatch_modes(V{"norvik", "--batch-export", "a"}, m), 2);
    EXPECT_EQ(called.size(), before);
    EXPECT_EQ(dispatch_modes(V{"norvik"}, m), std::nullopt);
}

TEST(Cli, UsageGoesToTheLogWithExitTwo) {
    auto d = temp_dir("cli-usage");
    auto r = run_norvik(d, "--dcfr-sweep");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    auto log = log_text(d);
    EXPECT_NE(log.find("──────── norvik launched ────────\n"), std::string::npos);
    EXPECT_NE(log.find("] usage: --dcfr-sweep <job.json> [--iters N]\n"), std::string::npos);
    fs::remove_all(d);
}

TEST(Log, SizeLimitIsOneMebibyte) {
    for (size_t size : {size_t(1048576), size_t(1048577)}) {
        auto d = temp_dir("log-size");
        fs::create_directories(d / "norvik");
        { std::ofstream(d / "norvik" / "norvik.log") << std::string(size, 'x'); }
        run_norvik(d, "--grade-ev");
        auto log = log_text(d);
        if (size == 1048576) {
            EXPECT_EQ(log.substr(0, 4), "xxxx");
            EXPECT_GT(log.size(), size);
        } else {
            EXPECT_EQ(log[0], '[');
            EXPECT_NE(log.find("] ──────── norvik launched ────────\n"), std::string::npos);
            EXPECT_LT(log.size(), 1000u);
        }
        fs::remove_all(d);
    }
}

namespace {

// Per task: the running thread, how many processors its mask allows, and how many tasks
// ran at that moment.
struct TaskSeen {
    std::thread::id thread;
    int mask_cpus = 0;
    int concurrent = 0;
};

std::vector<TaskSeen> run_tasks(int count) {
    std::vector<TaskSeen> seen(static_cast<std::size_t>(count));
    std::atomic<int> running{0};
    tbb::parallel_for(0, count, [&](int i) {
        const int now = ++running;
        cpu_set_t set;
        CPU_ZERO(&set);
        ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen[std::size_t(i)] = {std::this_thread::get_id(), CPU_COUNT(&set), now};
        --running;
    });
    return seen;
}

}  // namespace

TEST(ComputePool, PinsOnlyItsOwnWorkersAndCapsNoOtherArena) {
    const auto allowed = allowed_processors();
    if (!allowed || allowed->size() < 4) GTEST_SKIP() << "needs four allowed processors";
    ComputePool pool;
    pool.install({(*allowed)[0], (*allowed)[1]});
    const std::thread::id main_id = std::this_thread::get_id();
    std::vector<TaskSeen> inside;
    pool.execute([&] {
        inside = run_tasks(40);
        return 0;
    });
    int pinned = 0, peak = 0;
    for (const TaskSeen& t : inside) {
        pinned += t.thread != main_id && t.mask_cpus == 1;
        peak = std::max(peak, t.concurrent);
    }
    EXPECT_GT(pinned, 0);   // the pool's worker ran pinned
    EXPECT_LE(peak, 2);     // and the pool has its two slots

    // A solve's arena of four: not capped by the pool, and the workers that left the pool
    // run with the whole mask again.
    tbb::task_arena solve(4);
    std::vector<TaskSeen> outside;
    solve.execute([&] { outside = run_tasks(80); });
    peak = 0;
    for (const TaskSeen& t : outside) {
        EXPECT_EQ(t.mask_cpus, int(allowed->size()));
        peak = std::max(peak, t.concurrent);
    }
    EXPECT_GT(peak, 2);
}
