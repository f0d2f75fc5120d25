// Impossible and broken jobs through the real executables: each ends with exit code 1 and a
// message naming what is wrong, on the terminal and in the log alike.
#include "tests/src/run_command.h"
#include "common/fs.h"
#include "poker_eval/card.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The exit code is -1 when the command did not exit normally, so a crash cannot pass for the 1 or
// 2 the tests expect.
struct Run {
    int code;
    std::string out;
    std::string err;
};

// Runs `program` with APPDATA set to `dir` and its standard error sent to stderr.txt there. `dir`
// must exist first, or the shell cannot open the redirect target. `args` is pasted in as shell
// words, so callers quote their own paths, and a second run in the same folder overwrites the
// first one's stderr.txt.
Run run(const fs::path& dir, const std::string& program, const std::string& args) {
    fs::path err_file = dir / "stderr.txt";
    // env applies its -u options before its assignments: both variables inherited from the
    // surrounding shell are dropped, then NORVIK_SWEEP_LIMIT comes back as 1. NORVIK_SWEEP_SAVE
    // stays unset.
    std::string cmd = fmt::format("env -u NORVIK_SWEEP_LIMIT -u NORVIK_SWEEP_SAVE APPDATA='{}' NORVIK_SWEEP_LIMIT=1 '{}' {} 2>'{}'",
                                  dir.string(), program, args, err_file.string());
    const norvik::testing::CommandRun run = norvik::testing::run_command(cmd);
    const std::string& out = run.out;
    // The shell creates the file even when the program prints nothing, so a silent run reads back
    // as an empty string.
    return {run.code, out, norvik::read_file(err_file).value()};
}

// The small sweep job with one field's JSON text replaced.
std::string job_with(const std::string& field, const std::string& value) {
    std::string text = norvik::read_file(std::string(NORVIK_TEST_DATA) + "/sweep/sweep_small_job.json").value();
    // This is a plain text search, not a JSON parse: the job file has to write the field with
    // exactly one space after the colon, and the first match is the one used.
    size_t at = text.find("\"" + field + "\": ");
    EXPECT_NE(at, std::string::npos) << field;
    // The 4 covers the two quotes, the colon and the space. For starting_pot that is 12 + 4 = 16
    // characters, which lands on the first character of the value.
    at += field.size() + 4;
    // A string value ends after its closing quote, with no handling of escaped quotes. Other
    // values end at the first comma or newline, so for an array only the text up to there is
    // replaced and the rest stays behind.
    size_t end = text[at] == '"' ? text.find('"', at + 1) + 1 : text.find_first_of(",\n", at);
    text.replace(at, end - at, value);
    return text;
}

TEST(CliRefusals, ImpossibleSpotsEndInAMessageNamingTheField) {
    // A hand holding both of the flop's first two cards is the only one left to IP.
    const std::string blocked =
        fmt::format("\"{}{}\"", poker_eval::card_text(poker_eval::Card(45)), poker_eval::card_text(poker_eval::Card(22)));
    struct Case {
        const char* name;
        std::string field, value, message;
    };
    // Values go into the JSON unchanged, so string values such as `blocked` carry their own
    // quotes. The flop_bets message includes a position: the quoted name, colon and space take 13
    // characters, so column 16 means an indent of two spaces. Reformatting the job file or moving
    // the field changes that expected text.
    const Case cases[] = {
        {"pot 0", "starting_pot", "0", "starting_pot is 0 chips; it must be 1 to 10,000,000 chips"},
        {"pot -550", "starting_pot", "-550", "starting_pot is -550 chips; it must be 1 to 10,000,000 chips"},
        {"stack 0", "effective_stack", "0", "effective_stack is 0 chips; it must be 1 to 10,000,000 chips"},
        {"stack 2e9", "effective_stack", "2000000000", "effective_stack is 2000000000 chips; it must be 1 to 10,000,000 chips"},
        {"pot i32 max", "starting_pot", "2147483647", "starting_pot is 2147483647 chips; it must be 1 to 10,000,000 chips"},
        {"empty range", "oop_range", "\"\"", "OOP range is empty — paint some combos first."},
        {"range empty on the flop", "ip_range", blocked, "IP range is empty — paint some combos first."},
        {"type error", "flop_bets", "7", "invalid type: integer `7`, expected an array of length 2 at line 9 column 16 (field `flop_bets`)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name depends only on the process id, so every case uses the same folder. Clearing it
        // first keeps out the log of a case that stopped at an ASSERT before its own cleanup.
        auto dir = fs::temp_directory_path() / fmt::format("norvik-refusal-{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path job = dir / "job.json";
        ASSERT_TRUE(norvik::write_file_atomic(job, job_with(c.field, c.value)).ok());

        auto sweep = run(dir, NORVIK_BINARY, fmt::format("--dcfr-sweep '{}' --iters 2", job.string()));
        EXPECT_EQ(sweep.code, 1) << sweep.err;
        EXPECT_NE(sweep.err.find(c.message), std::string::npos) << sweep.err;
        // Read before the bench run, which gets the same APPDATA folder.
        auto log = norvik::read_file(dir / "norvik" / "norvik.log");
        ASSERT_TRUE(log.ok());
        EXPECT_NE(log->find("[sweep] error: "), std::string::npos);
        EXPECT_NE(log->find(c.message), std::string::npos) << *log;
        EXPECT_EQ(sweep.out, "");  // refused before any configuration ran
#ifdef NORVIK_BENCH_BINARY
        auto bench = run(dir, NORVIK_BENCH_BINARY, fmt::format("--job '{}' --iters 1", job.string()));
        EXPECT_EQ(bench.code, 1) << bench.err;
        // For oop_range and ip_range the bench only has to mention "range"; for the other fields,
        // such as starting_pot, it has to give the same full message as the sweep.
        EXPECT_NE(bench.err.find(c.field.substr(0, 2) == "oo" || c.field.substr(0, 2) == "ip" ? "range" : c.message),
                  std::string::npos)
            << bench.err;
#endif
        fs::remove_all(dir);
    }
}

// A mode called without its required value ends with code 2, which keeps wrong usage apart from a
// refused job's code 1.
TEST(CliRefusals, UsageAndHelp) {
    auto dir = fs::temp_directory_path() / fmt::format("norvik-usage-{}", ::getpid());
    fs::create_directories(dir);
    auto usage = run(dir, NORVIK_BINARY, "--dcfr-sweep");
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("usage: --dcfr-sweep <job.json> [--iters N]\n"), std::string::npos) << usage.err;
    // A log that cannot be opened is said on the terminal; the mode still runs.
    fs::create_directories(dir / "ro" / "norvik" / "norvik.log");
    // A folder stands where the log file should be, so opening it fails whatever the user's
    // permissions are. Code 2 is the usage result of --grade-ev without a file, which shows that
    // the mode was still reached.
    auto nolog = run(dir / "ro", NORVIK_BINARY, "--grade-ev");
    EXPECT_EQ(nolog.code, 2);
    EXPECT_NE(nolog.err.find("[main] cannot open the log "), std::string::npos) << nolog.err;
#ifdef NORVIK_BENCH_BINARY
    auto help = run(dir, NORVIK_BENCH_BINARY, "--help");
    EXPECT_EQ(help.code, 0);
    // rfind with position 0 can only match at the start, so this checks that the help text begins
    // with the usage line.
    EXPECT_EQ(help.out.rfind("usage: norvik-bench ", 0), 0u) << help.out;
#endif
    fs::remove_all(dir);
}

}  // namespace
