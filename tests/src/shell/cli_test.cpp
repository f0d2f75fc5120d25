// The dispatcher, its number options and the log, through the real executable where the
// process-wide state (log slot, exit codes) matters.
#include "tests/src/run_command.h"
#include "src/shell/cli.h"

#include "common/fs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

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
    // Standard error is thrown away here, so tests that care about messages read them from the log
    // instead.
    std::string cmd = fmt::format("APPDATA='{}' '{}' {} 2>/dev/null", appdata.string(), NORVIK_BINARY, args);
    const norvik::testing::CommandRun run = norvik::testing::run_command(cmd);
    const std::string& out = run.out;
    return {run.code, out};
}

// Returns an empty folder named after the tag and the process id. Calling it again with the same
// tag wipes the earlier folder, and removing the last one is up to the caller.
fs::path temp_dir(const char* tag) {
    auto d = fs::temp_directory_path() / fmt::format("norvik-{}-{}", tag, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string log_text(const fs::path& appdata) { return read_file(appdata / "norvik" / "norvik.log").value(); }

}  // namespace

// A number has to fill the whole option and fit its range, and a leading plus sign is accepted.
// Failure is nullopt rather than 0, because 0 is itself a valid limit.
TEST(Cli, NumberOptions) {
    EXPECT_EQ(parse_zstd_level("abc"), std::nullopt);
    EXPECT_EQ(parse_zstd_level("-5"), -5);
    EXPECT_EQ(parse_zstd_level("+7"), 7);
    EXPECT_EQ(parse_zstd_level("-"), std::nullopt);
    EXPECT_EQ(parse_zstd_level("99999999999"), std::nullopt);
    EXPECT_EQ(parse_iters("+50"), 50u);
    EXPECT_EQ(parse_iters("-50"), std::nullopt);
    // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold.
    EXPECT_EQ(parse_iters("4294967296"), std::nullopt);
    EXPECT_EQ(parse_limit("0"), 0u);
    EXPECT_EQ(parse_limit(""), std::nullopt);
}

// Recording handlers stand in for the real modes, so this covers only the choice of mode, its
// arguments and the result: 0 when the handler succeeds, 1 when it returns an error, 2 for missing
// arguments and nullopt when no mode was asked for.
TEST(Cli, ModeOrderAndUsage) {
    std::vector<std::string> called;
    CliModes m;
    m.dcfr_sweep = [&](const std::string& job, uint32_t iters) -> Status {
        called.push_back(fmt::format("sweep {} {}", job, iters));
        return {};
    };
    m.grade_ev = [&](const std::string& s, const std::string& out) -> Status {
        called.push_back(fmt::format("grade {} {}", s, out));
        // This handler fails on every call, so a result of 1 together with a new entry in `called`
        // shows that it ran and that its error became the exit code.
        return err_text("boom");
    };
    using V = std::vector<std::string>;
    // Mode order, not argument order, decides.
    EXPECT_EQ(dispatch_modes(V{"norvik", "--grade-ev", "s.json", "--dcfr-sweep", "j.json"}, m), 0);
    // 200 is the iteration count used when --iters is absent.
    EXPECT_EQ(called.back(), "sweep j.json 200");
    EXPECT_EQ(dispatch_modes(V{"norvik", "--dcfr-sweep", "j.json", "--iters", "+50"}, m), 0);
    EXPECT_EQ(called.back(), "sweep j.json 50");
    EXPECT_EQ(dispatch_modes(V{"norvik", "--grade-ev", "s.json"}, m), 1);
    // Without --out the input path is also passed as the output path.
    EXPECT_EQ(called.back(), "grade s.json s.json");
    EXPECT_EQ(dispatch_modes(V{"norvik", "--grade-ev", "s.json", "--out", "o.json"}, m), 1);
    EXPECT_EQ(called.back(), "grade s.json o.json");
    // The three calls below each lack a value, and the unchanged count shows that the check comes
    // before any recording handler is called.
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

// The limit is inclusive: a log of 1048576 bytes (1024 * 1024) is kept and appended to, while one
// more byte makes the next launch start it afresh.
TEST(Log, SizeLimitIsOneMebibyte) {
    for (size_t size : {size_t(1048576), size_t(1048577)}) {
        auto d = temp_dir("log-size");
        // ofstream does not create folders, so the log's folder has to exist first. The braces
        // around the stream close it, which puts all the bytes in the file before the program
        // starts.
        fs::create_directories(d / "norvik");
        { std::ofstream(d / "norvik" / "norvik.log") << std::string(size, 'x'); }
        // Without a file to grade the mode stops at its usage message, so the run is short but
        // still opens the log.
        run_norvik(d, "--grade-ev");
        auto log = log_text(d);
        if (size == 1048576) {
            EXPECT_EQ(log.substr(0, 4), "xxxx");
            EXPECT_GT(log.size(), size);
        } else {
            // A leading bracket means the file now begins with a log entry, and the bound of 1000
            // bytes leaves no room for the old filler.
            EXPECT_EQ(log[0], '[');
            EXPECT_NE(log.find("] ──────── norvik launched ────────\n"), std::string::npos);
            EXPECT_LT(log.size(), 1000u);
        }
        fs::remove_all(d);
    }
}
