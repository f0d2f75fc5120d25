// Batch export: the need estimate, worker sizing and child-protocol tables; the memory
// gate in virtual time with injected free memory; whole runs with a fake child (crashes,
// failing and silent children, cancel, name collisions, the headless exit code); and a
// real run of the program on small saved solutions, then a rerun that skips them.
#include "src/export/batch_export.h"

#include "common/fs.h"
#include "common/log.h"
#include "src/solution_io/writer.h"
#include "tests/src/export/temp_folders.h"
#include "tests/src/solve/solve_fixtures.h"
#include "tests/src/run_command.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

constexpr uint64_t kGiB = 1ull << 30;

using norvik::testing::log_text;
using norvik::testing::temp_dir;
using norvik::testing::temp_root;

// A small stored (flag 0) version-3 file: the need estimate is its minimum, 3 GiB.
void write_spot(const fs::path& p, size_t payload = 100, uint32_t version = 3, uint8_t flag = 0) {
    // The header takes 9 bytes: four of magic, the version with its low byte first, and the flag.
    // The need test resizes files to 9 + payload, so it must change together with this layout.
    std::string b = "NRXV";
    for (int i = 0; i < 4; ++i) b += char(version >> (8 * i));
    b += char(flag);
    b += std::string(payload, 'x');
    // A fatal assertion leaves only this helper, not the calling test, and it compiles only in a
    // function that returns void.
    ASSERT_TRUE(write_file_atomic(p, b).ok());
}

// Sets the variable for one scope, or removes it when the value is null. The destructor unsets it
// and does not bring back an earlier value, so code after the scope sees the default.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name(name) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(name); }
    const char* name;
};

// Virtual time: sleeping advances the clock; free memory may follow the clock.
struct VirtualMachine {
    // Starts at the clock's epoch, so time_since_epoch() is also the number of seconds a case has
    // spent waiting.
    BatchClock::time_point t{};
    std::function<double(double secs)> free_gib = [](double) { return 1.0; };
    double total_gib = 64.0;
    // Called after the clock has moved, so a hook that sets the cancel flag acts at the end of a
    // sleep, just before control returns to the gate.
    std::function<void()> on_sleep;

    // Holds a plain pointer to the machine, and the lambdas in env() capture it too. The
    // VirtualMachine must therefore stay in place and outlive every use of the environment made
    // from it.
    struct Memory : MemoryInfo {
        VirtualMachine* vm;
        std::optional<uint64_t> available_bytes() const override {
            return uint64_t(vm->free_gib(std::chrono::duration<double>(vm->t.time_since_epoch()).count()) * kGiB);
        }
        std::optional<uint64_t> total_bytes() const override { return uint64_t(vm->total_gib * kGiB); }
        std::optional<uint64_t> process_commit_bytes() const override { return std::nullopt; }
    };
    BatchExportEnv env() {
        BatchExportEnv e;
        auto m = std::make_shared<Memory>();
        m->vm = this;
        e.memory = m;
        e.now = [this] { return t; };
        // Moves the clock by exactly the requested time without blocking, so a wait of ten minutes
        // costs no real time.
        e.sleep = [this](std::chrono::milliseconds d) {
            t += d;
            if (on_sleep) on_sleep();
        };
        e.processors = [] { return 12u; };
        e.executable = FAKE_EXPORT_CHILD;
        return e;
    }
};

// Reads the lines that the fake child leaves in the output folder. A missing file gives an empty
// list, which is how the tests see that no child ran.
std::vector<std::string> calls(const fs::path& out) {
    std::vector<std::string> lines;
    std::ifstream in(out / "calls.txt");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Fixed free memory out of 128 GiB. The default 64 GiB covers eight workers with 3 GiB spots at
// once, 24 GiB in all, so the gate does not hold up such a run. The clock and sleep keep their
// BatchExportEnv defaults.
BatchExportEnv roomy_env(double free_gib = 64.0) {
    BatchExportEnv e;
    e.memory = std::make_shared<FixedMemoryInfo>(uint64_t(free_gib * kGiB), 128 * kGiB);
    e.processors = [] { return 12u; };
    e.executable = FAKE_EXPORT_CHILD;
    return e;
}

// Polls until the run reports an end and discards progress on the way. At the limit it returns a
// BatchFailed of its own, so a stuck run shows up as a failed check with a message instead of
// hanging the test.
BatchExportEvent wait_for_end(BatchExportHandle& h, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        BatchExportEvent e = drain_batch_events(h);
        if (std::holds_alternative<BatchFinished>(e) || std::holds_alternative<BatchFailed>(e)) return e;
        if (std::chrono::steady_clock::now() > end) return BatchFailed{"test timed out"};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Surrounding spaces and a plus sign are accepted. Unset, empty, negative, non-numeric and
// overflowing text all fall back to 600, while 0 is a valid limit that means no waiting.
TEST(BatchExport, WaitLimitFromTheEnvironment) {
    const std::pair<const char*, uint64_t> cases[] = {
        {nullptr, 600}, {"abc", 600}, {"-5", 600}, {"+", 600}, {"", 600},
        {" 30 ", 30},   {"+30", 30},  {"0", 0},    {"99999999999999999999999", 600},
    };
    for (auto [text, secs] : cases) {
        ScopedEnv env("NORVIK_EXPORT_RAM_TIMEOUT_SECS", text);
        EXPECT_EQ(ram_wait_timeout_secs(), secs) << (text ? text : "unset");
    }
}

TEST(BatchExport, WorkersAndThreadsPerChild) {
    // The rows fit one worker per 8 GiB of free memory, rounded down and held between 1 and 8:
    // 63.9 gives 7, 5 gives 0 and is raised to 1, and 100 gives 12 and is cut to 8.
    const std::pair<double, unsigned> workers[] = {{5, 1}, {0, 1}, {17, 2}, {100, 8}, {64, 8}, {63.9, 7}};
    for (auto [free, n] : workers) EXPECT_EQ(batch_worker_count(free), n) << free;
    struct Case {
        unsigned procs, workers;
        uint64_t threads;
    };
    // Processors are shared out among the workers with a floor of 4 threads: 12 over 2 gives 6,
    // but 12 over 8 gives 1 and becomes 4. A processor count of 0 has its own fallback, 8 threads
    // in this row.
    const Case threads[] = {{12, 2, 6}, {12, 8, 4}, {0, 2, 8}, {2, 4, 4}, {64, 1, 64}};
    for (auto c : threads) EXPECT_EQ(batch_threads_per_child(c.procs, c.workers), c.threads) << c.procs;
}

// The marker must start a line, and the first match wins, so 7 beats the later 9. A count that
// can't be read, or one of 2^32, becomes 0 and still means success; nullopt means that the marker
// with its count never appeared, which the parent treats as a failed child.
TEST(BatchExport, ReexportOkLine) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"REEXPORT_OK river_trees=12\n", 12},
        {"REEXPORT_OK river_trees= 12 \n", 12},
        {"REEXPORT_OK river_trees=x\n", 0},
        {"noise\r\nREEXPORT_OK river_trees=+7\r\nREEXPORT_OK river_trees=9\n", 7},
        {"REEXPORT_OK river_trees=4294967296\n", 0},
        {"", std::nullopt},
        {"REEXPORT_OK\n", std::nullopt},
        {" REEXPORT_OK river_trees=3\n", std::nullopt},
    };
    for (auto [out, n] : cases) EXPECT_EQ(parse_reexport_ok(out), n) << out;
}

TEST(BatchExport, MemoryNeedFromThePayload) {
    const fs::path d = temp_dir("need");
    auto sparse = [&](const char* name, uint32_t version, uint64_t payload) {
        write_spot(d / name, 0, version, 0);
        // With flag 0 the payload size follows from the file size, so extending a bare header is
        // enough to pose as an 8 GiB solution.
        fs::resize_file(d / name, 9 + payload);  // sparse: no disk used
        return d / name;
    };
    EXPECT_DOUBLE_EQ(spot_memory_need_gib(sparse("v3.nrx", 3, 8 * kGiB)), 13.5);
    // The same 8 GiB payload needs about three times as much memory in version 2 as in version 3,
    // so the estimate has to read the version and not just the size.
    EXPECT_DOUBLE_EQ(spot_memory_need_gib(sparse("v2.nrx", 2, 8 * kGiB)), 41.5);
    EXPECT_DOUBLE_EQ(spot_memory_need_gib(sparse("small.nrx", 3, 100 << 20)), 3.0);
    // A zstd payload is counted decoded.
    std::string payload(3 << 20, 'a');
    std::string z(ZSTD_compressBound(payload.size()), '\0');
    // The buffer was sized for the worst case; cutting it to the returned length keeps unused zero
    // bytes from following the frame in the file.
    z.resize(ZSTD_compress(z.data(), z.size(), payload.data(), payload.size(), 1));
    write_spot(d / "z.nrx", 0, 3, 1);
    {
        // The temporary stream closes at the end of this statement, so the whole frame is written
        // before the probe opens the file.
        std::ofstream(d / "z.nrx", std::ios::app | std::ios::binary) << z;
    }
    EXPECT_EQ(probe_payload_size(d / "z.nrx").value(), payload.size());

    struct Bad {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The explicit length 9 is needed because the headers contain zero bytes, at which a plain C
    // string would end.
    const Bad bad[] = {
        {"short.nrx", "NRXV", "read header: unexpected end of file"},
        {"magic.nrx", std::string("XXXX\3\0\0\0\0", 9) + "abc", "not an NRX solution file"},
        {"flag.nrx", std::string("NRXV\3\0\0\0\2", 9) + "abc", "unknown compression flag 2"},
        {"broken.nrx", std::string("NRXV\3\0\0\0\1", 9) + "not zstd", "zstd count: "},
    };
    for (const auto& b : bad) {
        ASSERT_TRUE(write_file_atomic(d / b.name, b.bytes).ok());
        std::string why;
        // A file that can't be probed gets a fixed estimate of 10 GiB plus a reason, so the
        // estimate itself never fails. The reasons are compared by prefix, since their tails may
        // carry further detail.
        EXPECT_DOUBLE_EQ(spot_memory_need_gib(d / b.name, &why), 10.0) << b.name;
        EXPECT_EQ(why.rfind(b.error, 0), 0u) << b.name << ": " << why;
    }
    std::string why;
    EXPECT_DOUBLE_EQ(spot_memory_need_gib(d / "missing.nrx", &why), 10.0);
    EXPECT_EQ(why.rfind("open ", 0), 0u);
}

// Calls export_one_spot directly on 3 GiB spots. On a shortage the first pass defers the spot to
// the end of the run, while the retry pass counts it as failed.
TEST(BatchExport, MemoryGateInVirtualTime) {
    log_text();
    struct Case {
        const char* what;
        const char* timeout;
        bool retry;
        bool memory_short;
        std::function<double(double)> free;
        double total;
        uint32_t done, failed;
        size_t deferred;
        double virtual_secs;  // time the gate spent
        const char* log;
    };
    // The gate polls every 5 s, so a limit of 119 s ends at 120 s of virtual time, though the
    // message quotes the limit. Waits from 120 s up are written in whole minutes, rounded down:
    // 150 s reads as 2 min. The last row shows that free memory equal to the need is enough. A
    // total of 4.9 GiB is refused at once for a 3 GiB spot, while 5.0 passes.
    const Case cases[] = {
        {"timeout 0 defers at once", "0", false, false, [](double) { return 1.0; }, 64, 0, 0, 1, 0,
         "[batch-export] spot.nrx: deferred — only 1.0 GiB RAM free after waiting 0 s (this spot needs 3.0); retrying "
         "at the end of this run"},
        {"memory short caps the first pass at 120 s", "600", false, true, [](double) { return 1.0; }, 64, 0, 0, 1, 120,
         "[batch-export] spot.nrx: deferred — only 1.0 GiB RAM free after waiting 2 min (this spot needs 3.0)"},
        {"the retry waits its whole limit, then fails", "150", true, true, [](double) { return 2.5; }, 64, 0, 1, 0, 150,
         "[batch-export] FAILED spot.nrx: only 2.5 GiB RAM free after waiting 2 min (this spot needs 3.0). Free some "
         "memory and export again — resume will pick this spot up"},
        {"119 s is written in seconds", "119", true, false, [](double) { return 1.0; }, 64, 0, 1, 0, 120,
         "after waiting 119 s (this spot needs 3.0)"},
        {"memory comes back", "600", false, false, [](double t) { return t < 30 ? 1.0 : 8.0; }, 64, 1, 0, 0, 30,
         "[batch-export] spot.nrx: resuming — 8.0 GiB free RAM after 30s wait (needed 3.0)"},
        {"more than the machine has", "600", false, false, [](double) { return 1.0; }, 4.9, 0, 1, 0, 0,
         "[batch-export] FAILED spot.nrx: skipped: this spot needs an estimated 3.0 GiB of RAM to export and the "
         "machine has 5 GiB total. It cannot be exported here"},
        {"enough at once", "600", false, false, [](double) { return 3.0; }, 5.0, 1, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path d = temp_dir("gate");
        write_spot(d / "spot.nrx");
        ScopedEnv env("NORVIK_EXPORT_RAM_TIMEOUT_SECS", c.timeout);
        // A fresh machine for each case starts its clock at zero. It is declared before the state,
        // so it is destroyed after the environment that points to it.
        VirtualMachine vm;
        vm.free_gib = c.free;
        vm.total_gib = c.total;
        BatchRunState state;
        state.env = vm.env();
        state.out_dir = d;
        state.total = 1;
        state.memory_short = c.memory_short;
        export_one_spot(state, d / "spot.nrx", c.retry);
        EXPECT_EQ(state.done.load(), c.done) << c.what;
        EXPECT_EQ(state.failed.load(), c.failed) << c.what;
        EXPECT_EQ(state.deferred.size(), c.deferred) << c.what;
        EXPECT_EQ(std::chrono::duration<double>(vm.t.time_since_epoch()).count(), c.virtual_secs) << c.what;
        // A child may run only for the rows that end as done; a spot that is deferred or refused
        // must not start one.
        EXPECT_EQ(calls(d).size(), c.done) << c.what;
        if (c.log) {
            EXPECT_NE(log_text().find(c.log), std::string::npos) << c.what;
        }
        EXPECT_DOUBLE_EQ(state.reserved_gib, 0.0) << c.what;  // released after the child
    }

    // Cancel while waiting: the spot ends at the next poll, within 5 s, silently.
    const fs::path d = temp_dir("gate-cancel");
    write_spot(d / "spot.nrx");
    VirtualMachine vm;
    BatchRunState state;
    state.env = vm.env();
    state.out_dir = d;
    // The flag goes up during the first sleep, so the gate finds it on waking at 5 s. The spot is
    // then neither done, failed nor deferred.
    vm.on_sleep = [&] { state.cancel->store(true); };
    export_one_spot(state, d / "spot.nrx", false);
    EXPECT_EQ(state.done + state.failed, 0u);
    EXPECT_TRUE(state.deferred.empty());
    EXPECT_EQ(vm.t.time_since_epoch(), std::chrono::seconds(5));

    // A second worker is not admitted on memory the first child was admitted with.
    BatchRunState shared;
    shared.env = roomy_env(5.0);
    // Stands for a child that has been admitted but may not have allocated its memory yet. Of 5
    // GiB free, 3 are spoken for, and the 2 that remain are less than this spot's 3.
    shared.reserved_gib = 3.0;
    // Makes the shortage a deferral at once; roomy_env has no virtual clock to pass the waiting
    // time.
    ScopedEnv zero("NORVIK_EXPORT_RAM_TIMEOUT_SECS", "0");
    shared.out_dir = d;
    export_one_spot(shared, d / "spot.nrx", false);
    EXPECT_EQ(shared.deferred.size(), 1u);
}

// The spot's name selects how the fake child behaves. Exit code 0 alone does not count as success:
// without the REEXPORT_OK line the spot fails. A child killed by a signal has no exit code and is
// logged as None.
TEST(BatchExport, ChildOutcomes) {
    log_text();
    struct Case {
        const char* spot;
        uint32_t done, failed;
        uint64_t trees;
        const char* log;
    };
    const Case cases[] = {
        {"ok.nrx", 1, 0, 12, nullptr},
        {"exit3.nrx", 0, 1, 0,
         "[batch-export] FAILED exit3.nrx: child export failed (exit Some(3)) — see the adjacent [reexport] log line for "
         "the reason"},
        {"signal.nrx", 0, 1, 0, "[batch-export] FAILED signal.nrx: child export failed (exit None)"},
        {"silent.nrx", 0, 1, 0, "[batch-export] FAILED silent.nrx: child export failed (exit Some(0)): no REEXPORT_OK line"},
    };
    for (const auto& c : cases) {
        const fs::path d = temp_dir("child");
        write_spot(d / c.spot);
        BatchRunState state;
        state.env = roomy_env();
        state.out_dir = d;
        // Set by hand because this test skips start_batch_export. The values 6 and 7 must come
        // back in the child's recorded call below.
        state.threads_per_child = 6;
        state.zstd_level = 7;
        export_one_spot(state, d / c.spot, false);
        EXPECT_EQ(state.done.load(), c.done) << c.spot;
        EXPECT_EQ(state.failed.load(), c.failed) << c.spot;
        EXPECT_EQ(state.river_trees.load(), c.trees) << c.spot;
        if (c.log) {
            EXPECT_NE(log_text().find(c.log), std::string::npos) << c.spot;
        }
        const auto lines = calls(d);
        // Failing children leave one line as well, which shows that a failed spot is not tried
        // again.
        ASSERT_EQ(lines.size(), 1u) << c.spot;
        // Drops the first word, the spot's name, and compares the rest exactly, so a new child
        // argument has to be added here too.
        EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " threads=6 child=1 --zstd 7 --export-format norvik");
    }
}

// One bad spot must not stop the others. Of the eight files x.NRX is ignored for its upper-case
// extension, leaving seven spots; OK3 and ok3 differ only in case and compete for one export name.
TEST(BatchExport, RunsGoOnPastFailingSpots) {
    log_text();
    const fs::path in = temp_dir("run-in"), out = temp_root() / "run-out";
    // Removed before the run so that files from an earlier test run can't be taken for finished
    // exports.
    fs::remove_all(out);
    for (const char* s : {"ok1.nrx", "exit3.nrx", "signal.nrx", "silent.nrx", "ok2.nrx", "OK3.nrx", "ok3.nrx", "x.NRX"})
        write_spot(in / s);
    auto h = start_batch_export(in, out, ExportFormat::Json, 3, true, roomy_env());
    const auto end = wait_for_end(h);
    ASSERT_TRUE(std::holds_alternative<BatchFinished>(end)) << std::get<BatchFailed>(end).message;
    const auto& f = std::get<BatchFinished>(end);
    EXPECT_EQ(f.done, 3u);    // ok1, ok2 and the first of OK3/ok3
    EXPECT_EQ(f.failed, 4u);  // exit3, signal, silent and the name collision
    // Three finished spots with 12 trees each, the count the fake child reports.
    EXPECT_EQ(f.river_trees, 36u);
    EXPECT_EQ(f.skipped, 0u);
    const auto lines = calls(out);
    std::set<std::string> stems;
    for (const auto& l : lines) {
        EXPECT_TRUE(stems.insert(l.substr(0, l.find(' '))).second) << "a second child for " << l;
        EXPECT_NE(l.find("threads=4 child=1 --zstd 3 --export-format json"), std::string::npos) << l;
    }
    // ok3 is absent because the name collision fails it before a child starts, which is why four
    // failures go with only three failing children.
    EXPECT_EQ(stems, (std::set<std::string>{"OK3", "exit3", "ok1", "ok2", "signal", "silent"}));
    // 64 GiB allow 8 workers, and that number is not lowered to the 7 spots. The 12 processors
    // over 8 workers then give the minimum of 4 threads.
    EXPECT_NE(log_text().find("[batch-export] 64.0 GiB free RAM -> 8 workers for 7 spots (4 threads/child)"),
              std::string::npos);
    EXPECT_NE(log_text().find("[batch-export] FAILED ok3.nrx: export name \"ok3\" is already taken by"),
              std::string::npos);

    // The headless mode over the same folder exits 1 for its failures.
    BatchExportEnv env = roomy_env();
    EXPECT_EQ(run_batch_export_mode({"norvik", "--batch-export", in.string(), (temp_root() / "run-out2").string()},
                                    env),
              1);
    EXPECT_NE(log_text().find("[batch-export] headless done: 3 exported, 4 errors, 0 skipped, "), std::string::npos);
}

TEST(BatchExport, EmptyMissingAndCancelledRuns) {
    const fs::path empty = temp_dir("empty-in"), out = temp_root() / "never-made";
    // The upper-case extension does not match, so a folder holding just this file counts as empty.
    // Such a run finishes with zero counts and does not create the output folder.
    write_spot(empty / "upper.NRX");
    auto h = start_batch_export(empty, out, ExportFormat::Norvik, 3, true, roomy_env());
    auto e = wait_for_end(h);
    ASSERT_TRUE(std::holds_alternative<BatchFinished>(e));
    EXPECT_EQ(std::get<BatchFinished>(e).done + std::get<BatchFinished>(e).failed, 0u);
    EXPECT_FALSE(fs::exists(out));

    // Unlike an empty folder, one that can't be read ends the run as BatchFailed.
    auto missing = start_batch_export(temp_root() / "no-such", out, ExportFormat::Norvik, 3, true, roomy_env());
    e = wait_for_end(missing);
    ASSERT_TRUE(std::holds_alternative<BatchFailed>(e));
    EXPECT_EQ(std::get<BatchFailed>(e).message.rfind("Read input folder: ", 0), 0u);

    // One worker (8 GiB free): cancel once the first child runs; it finishes on its own
    // and no other spot starts.
    const fs::path in = temp_dir("cancel-in"), cout = temp_dir("cancel-out");
    for (const char* s : {"slow1.nrx", "slow2.nrx", "slow3.nrx"}) write_spot(in / s);
    auto run = start_batch_export(in, cout, ExportFormat::Norvik, 3, false, roomy_env(8.0));
    // Waits for the first progress event so that the cancel arrives while a child is running. The
    // loop gives up after 500 rounds of 5 ms, about 2.5 s, and cancels anyway.
    for (int i = 0; i < 500 && !std::holds_alternative<BatchProgress>(drain_batch_events(run)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cancelled_at = std::chrono::steady_clock::now();
    run.cancel();
    e = wait_for_end(run, std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<BatchFinished>(e));
    // The child that was running is left to finish and counts as done; the two spots that never
    // started leave no recorded call.
    EXPECT_EQ(std::get<BatchFinished>(e).done, 1u);
    EXPECT_EQ(calls(cout).size(), 1u);

    // A run thread that ends without its result reads as failed.
    BatchExportHandle silent;
    {
        // The sender dies at the end of this block and closes the channel with just a progress
        // event in it. That imitates a run thread that stopped early, and one drain must pass over
        // the progress and report the closed channel as a failure.
        auto [tx, rx] = Channel<BatchExportEvent>::make();
        silent.events.emplace(std::move(rx));
        tx.send(BatchProgress{});
    }
    e = drain_batch_events(silent);
    ASSERT_TRUE(std::holds_alternative<BatchFailed>(e));
    EXPECT_EQ(std::get<BatchFailed>(e).message, "the batch export ended without reporting a result");
}

namespace {

norvik::testing::AppRun run_norvik(const fs::path& appdata, const std::string& args) {
    return norvik::testing::run_in_appdata(NORVIK_BINARY, appdata, args);
}

}  // namespace

// Uses the real program as both parent and child, on solutions solved here, and runs it three
// times over the same folders: a full export, a rerun with nothing to do, and a rerun with one
// damaged file added.
TEST(BatchExport, RealRunOnSavedSolutionsThenResume) {
    const fs::path d = temp_dir("real"), in = d / "in", out = d / "out";
    fs::create_directories(in);
    SolutionMeta meta;
    auto input = norvik::testing::small_solver_input(10);
    input.config.turn_bets = {"", ""};
    meta.iterations = 10;
    // Copied while input is still whole; the solver call below moves from it.
    meta.config = input.config;
    meta.profile_name = "small";
    gto::Solver game = norvik::testing::solve_small_spot(std::move(input));
    for (const char* name : {"A.nrx", "B.nrx", "C.nrx"}) ASSERT_TRUE(write_solution_file(game, meta, in / name).ok());

    auto first = run_norvik(d, fmt::format("--batch-export '{}' '{}'", in.string(), out.string()));
    EXPECT_EQ(first.code, 0) << first.log;
    EXPECT_NE(first.log.find("[batch-export] headless done: 3 exported, 0 errors, 0 skipped"), std::string::npos)
        << first.log;
    // Export names are lower-cased, so A.nrx becomes a.norvik. The same folding makes OK3 and ok3
    // collide in the fake run.
    for (const char* name : {"a.norvik", "b.norvik", "c.norvik"}) EXPECT_TRUE(fs::exists(out / name)) << name;
    // The children's lines are in the same log, and it was not emptied under the parent.
    EXPECT_NE(first.log.find("[reexport] ok: "), std::string::npos);
    // The number of workers is left out of the check because it depends on the free memory of the
    // machine running the test.
    EXPECT_NE(first.log.find("workers for 3 spots"), std::string::npos);

    auto again = run_norvik(d, fmt::format("--batch-export '{}' '{}'", in.string(), out.string()));
    EXPECT_EQ(again.code, 0) << again.log;
    EXPECT_NE(again.log.find("[batch-export] resume: skipping 3 already-exported, 0 to do"), std::string::npos);
    EXPECT_NE(again.log.find("[batch-export] headless done: 0 exported, 0 errors, 3 skipped, 0s"), std::string::npos)
        << again.log;

    // A damaged solution fails its spot and the run's exit code.
    ASSERT_TRUE(write_file_atomic(in / "D.nrx", "NRXV broken").ok());
    // The three earlier exports are skipped, so D.nrx is the one spot tried. Its magic is right,
    // but the text after it lands in the version and flag bytes: ' bro' and 'k'. One failed spot
    // is enough to turn the exit code into 1.
    auto bad = run_norvik(d, fmt::format("--batch-export '{}' '{}'", in.string(), out.string()));
    EXPECT_EQ(bad.code, 1) << bad.log;
    EXPECT_NE(bad.log.find("[batch-export] FAILED D.nrx: child export failed (exit Some(1))"), std::string::npos)
        << bad.log;
    // The user who typed the command sees the failed spot and the outcome on the terminal.
    EXPECT_NE(bad.err.find("[batch-export] FAILED D.nrx: child export failed (exit Some(1))"), std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("[batch-export] headless done: 0 exported, 1 errors, 3 skipped"), std::string::npos)
        << bad.err;
}
