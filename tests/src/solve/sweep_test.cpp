// The parameter sweep: its number and switch rules, sampling, the comparison texts, and the
// whole mode through the real executable on a small job (a few seconds per configuration).
#include "tests/src/run_command.h"
#include "src/solve/sweep.h"

#include "common/fs.h"
#include "src/solution_io/rebuild.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;
using namespace norvik;

namespace {

// Stands for an exploitability that is not known yet. NaN is not equal even to itself, so the
// tests check for its effects, such as a missing sample or the text "NaN", and do not compare the
// value.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The two streams are kept apart because the tests rely on the split: the comparison is looked for
// in out, the banner, progress and failure lines in err.
struct Run {
    int code;
    std::string out;
    std::string err;
};

// The process id keeps test programs running at the same time out of each other's directories, and
// the tag separates the tests within one. An existing directory is emptied first, so calling again
// with the same tag gives a fresh start without the earlier log.
fs::path temp_dir(const char* tag) {
    auto d = fs::temp_directory_path() / fmt::format("norvik-sweep-{}-{}", tag, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Runs the program with APPDATA at `dir` and the given environment assignments.
Run run_norvik(const fs::path& dir, const std::string& env, const std::string& args) {
    // Runs that share a directory share this file too. The shell truncates it each time, so err
    // holds the text of the latest run only, while the log beside it is left alone.
    fs::path err_file = dir / "stderr.txt";
    // The four sweep switches are removed before the test's own assignments are applied, so values
    // inherited from the caller's shell cannot change the result. Both env and args are pasted in
    // unquoted for the shell to split, so callers must quote the paths they put there.
    std::string cmd = fmt::format("env -u NORVIK_SWEEP_LIMIT -u NORVIK_SWEEP_SAVE -u NORVIK_SWEEP_FALLBACK "
                                  "-u NORVIK_SWEEP_DEVICE APPDATA='{}' {} '{}' {} 2>'{}'",
                                  dir.string(), env, NORVIK_BINARY, args, err_file.string());
    const norvik::testing::CommandRun run = norvik::testing::run_command(cmd);
    const std::string& out = run.out;
    return {run.code, out, read_file(err_file).value()};
}

// A missing log reads as empty text, so a search in it fails as an ordinary expectation.
std::string log_text(const fs::path& dir) {
    auto t = read_file(dir / "norvik" / "norvik.log");
    return t.ok() ? *t : std::string();
}

std::string fixture(const char* name) { return std::string(NORVIK_TEST_DATA) + "/sweep/" + name; }

// The search resumes one byte after the last hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Takes the label first for readable tables, while SweepResult itself starts with the samples. The
// order in the braces must follow the struct.
SweepResult result(std::string label, std::vector<SweepSample> samples, float wall, uint32_t iters = 0) {
    return {std::move(samples), std::move(label), wall, iters};
}

// Built in a loop because the character takes three bytes in UTF-8 and the repeating std::string
// constructor can only repeat a single char. The result is 72 characters but 216 bytes long.
const std::string kRule72 = [] {
    std::string s;
    for (int i = 0; i < 72; ++i) s += "═";
    return s;
}();

}  // namespace

// Runs each text through both functions, which shows how they relate: the limit is the parsed
// count cut to the 11 configurations, and a text that does not parse gives all 11. So "40" parses
// as 40 but limits to 11, while "0" is a valid count and asks for no configuration.
TEST(SweepRules, ParseCountAndLimit) {
    struct Case {
        const char* text;
        std::optional<uint64_t> count;
        size_t limit;
    };
    // One leading plus and leading zeros are accepted; a second plus, a minus sign, a space or
    // trailing letters are not. The two long numbers are the largest uint64_t and the one after
    // it, which must be refused and not wrap round to 0.
    const Case cases[] = {
        {"0", 0, 0},          {"+3", 3, 3},          {"3", 3, 3},
        {"007", 7, 7},        {"40", 40, 11},        {"3x", std::nullopt, 11},
        {"-1", std::nullopt, 11}, {"", std::nullopt, 11}, {"+", std::nullopt, 11},
        {" 3", std::nullopt, 11}, {"++3", std::nullopt, 11},
        {"18446744073709551615", 18446744073709551615ull, 11},
        {"18446744073709551616", std::nullopt, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_count(c.text), c.count);
        EXPECT_EQ(sweep_limit_from(c.text), c.limit);
    }
    // A null pointer is what getenv returns for an unset variable, and it means no limit.
    EXPECT_EQ(sweep_limit_from(nullptr), 11u);
}

// The match is exact, including case and spaces. Whatever is not "auto" or "gpu", an absent value
// included, selects the CPU.
TEST(SweepRules, DeviceSwitch) {
    struct Case {
        const char* value;
        SolverDevice device;
    };
    const Case cases[] = {{"auto", SolverDevice::Auto}, {"gpu", SolverDevice::Gpu}, {"GPU", SolverDevice::Cpu},
                          {" gpu", SolverDevice::Cpu},  {"cpu", SolverDevice::Cpu}, {"", SolverDevice::Cpu},
                          {nullptr, SolverDevice::Cpu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        EXPECT_EQ(sweep_device_from(c.value), c.device);
    }
}

// These readers must look at the environment on each call: the same function is asked again after
// each change, and a cached first answer would fail. The test alters its own process, so each
// variable is unset at the end to keep it from later tests.
TEST(SweepRules, EnvironmentReads) {
    // Present with any value counts as set; a value that is not UTF-8 counts as absent.
    ::setenv("NORVIK_SWEEP_FALLBACK", "0", 1);
    EXPECT_TRUE(read_sweep_fallback());
    ::setenv("NORVIK_SWEEP_FALLBACK", "\xff", 1);
    EXPECT_FALSE(read_sweep_fallback());
    ::unsetenv("NORVIK_SWEEP_FALLBACK");
    EXPECT_FALSE(read_sweep_fallback());
    ::setenv("NORVIK_SWEEP_SAVE", "/tmp/x.nrx", 1);
    EXPECT_EQ(read_sweep_save(), std::optional<std::string>("/tmp/x.nrx"));
    ::unsetenv("NORVIK_SWEEP_SAVE");
    EXPECT_EQ(read_sweep_save(), std::nullopt);
    ::setenv("NORVIK_SWEEP_LIMIT", "\xff", 1);
    EXPECT_EQ(read_sweep_limit(), 11u);
    ::setenv("NORVIK_SWEEP_LIMIT", "+3", 1);
    EXPECT_EQ(read_sweep_limit(), 3u);
    ::unsetenv("NORVIK_SWEEP_LIMIT");
    ::setenv("NORVIK_SWEEP_DEVICE", "gpu", 1);
    EXPECT_EQ(read_sweep_device(), SolverDevice::Gpu);
    ::unsetenv("NORVIK_SWEEP_DEVICE");
}

// The five environment texts are α, β, γ, warm-up and reset, in that order, with reset written as
// 1 or 0. Numbers carry no needless decimals: γ 2 becomes "2", α 1.5 stays "1.5".
TEST(SweepRules, TableAndEnvironmentTexts) {
    const auto& rows = sweep_configs();
    // Must stop the test on a mismatch, since the cases below index up to row 10.
    ASSERT_EQ(rows.size(), 11u);
    using T = std::array<std::string, 5>;
    struct Case {
        size_t row;
        const char* label;
        T env;
    };
    const Case cases[] = {
        {0, "baseline α1.5 γ4 w30 res=on", {"1.5", "0", "4", "30", "1"}},
        {1, "γ=2  (orig DCFR)", {"1.5", "0", "2", "30", "1"}},
        {3, "γ=16", {"1.5", "0", "16", "30", "1"}},
        {4, "α=1", {"1", "0", "4", "30", "1"}},
        {7, "α=2 γ=8 (aggr)", {"2", "0", "8", "30", "1"}},
        {9, "warmup=60", {"1.5", "0", "4", "60", "1"}},
        {10, "no reset", {"1.5", "0", "4", "30", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(rows[c.row].label, c.label);
        EXPECT_EQ(sweep_env_texts(rows[c.row]), c.env);
    }
    // The number passed counts from one, so configuration 2 goes with rows[1]. The total after the
    // slash is the size of the table.
    EXPECT_EQ(format_config_header(2, rows[1]),
              "\n[sweep] === Config 2/11: γ=2  (orig DCFR) ===\n"
              "[sweep]   params: α=1.5 β=0 γ=2 warmup=30 reset=on\n");
}

// The arguments are the current iteration, the iteration of the latest check (0 for none), that
// check's exploitability and the seconds so far. A sample is added when the second argument moves
// on, not when the value changes, so these five events leave samples at 2, 8 and 9.
TEST(SweepSampling, RecordsEachCheckAtItsIteration) {
    SweepSampler s;
    s.on_progress(1, 0, kNaN, 0.1f);    // before the first check
    s.on_progress(2, 2, 50.0f, 0.2f);
    s.on_progress(5, 2, 50.0f, 0.4f);   // later events carry the old check
    s.on_progress(8, 8, 50.0f, 0.45f);  // a new check with the same value still counts
    s.on_progress(9, 9, 20.0f, 0.5f);
    ASSERT_EQ(s.samples.size(), 3u);
    EXPECT_EQ(s.samples[0].iteration, 2u);
    EXPECT_EQ(s.samples[1].iteration, 8u);
    EXPECT_EQ(s.samples[2].iteration, 9u);
    EXPECT_EQ(s.last_iteration, 9u);
    // Leaves the samples at iterations 2 and 9, the last with 20.0. The copies below start from
    // these two, so a third entry can only come from on_finished.
    s.samples.erase(s.samples.begin() + 1);

    SweepSampler close = s;
    close.on_finished(10, 20.0000005f, 1.0f);  // within 1e-6: no sample
    EXPECT_EQ(close.samples.size(), 2u);
    SweepSampler differs = s;
    // 19.5 is 0.5 away from the last check, so the final value becomes a sample of its own at
    // iteration 10.
    differs.on_finished(10, 19.5f, 1.0f);
    ASSERT_EQ(differs.samples.size(), 3u);
    EXPECT_EQ(differs.samples[2].iteration, 10u);
    EXPECT_FLOAT_EQ(differs.samples[2].seconds, 1.0f);
    SweepSampler none;
    // A final value of NaN adds nothing, even to an empty list; a real number then becomes the
    // first sample.
    none.on_finished(10, kNaN, 1.0f);
    EXPECT_TRUE(none.samples.empty());
    none.on_finished(10, 3.0f, 1.0f);
    EXPECT_EQ(none.samples.size(), 1u);
}

// Width is counted in characters, as a terminal shows them, and not in bytes. "γ=8" is four bytes
// but three characters, so width 6 adds three spaces. A text wider than the column is returned
// whole, never cut.
TEST(SweepTexts, PaddingCountsCharacters) {
    EXPECT_EQ(pad_left_aligned("γ=8", 6), "γ=8   ");
    EXPECT_EQ(pad_right_aligned("—", 4), "   —");
    EXPECT_EQ(pad_left_aligned("toolong", 3), "toolong");
    // The spelling "NaN" is fixed here because printf-style formatting would give "nan".
    EXPECT_EQ(sweep_fixed(kNaN, 4), "NaN");
    EXPECT_EQ(sweep_fixed(12.34567f, 4), "12.3457");
}

TEST(SweepTexts, BannerAndCompletedLine) {
    // 1326 is the number of two-card hands in a 52-card deck, 52 * 51 / 2.
    std::array<float, 1326> oop{}, ip{};
    oop[0] = 1.0f;
    oop[7] = 0.25f;
    ip[3] = 0.5f;
    // The weight is the sum over the hands, the count is how many are not zero. OOP has 1 + 0.25 =
    // 1.25 in two hands; one decimal gives 1.2, because 1.25 is an exact tie and rounds to the
    // even digit.
    EXPECT_EQ(format_sweep_banner("j.json", {51, 45, 0}, 200, oop, ip),
              "[sweep] starting DCFR parameter sweep\n"
              "[sweep]   job          = j.json\n"
              "[sweep]   flop         = [51, 45, 0]\n"
              "[sweep]   max_iter     = 200\n"
              "[sweep]   n_configs    = 11\n"
              "[sweep]   OOP weight   = 1.2 (2 nonzero combos)\n"
              "[sweep]   IP  weight   = 0.5 (1 nonzero combos)\n");
    // Without samples there is no final exploitability, and the line says NaN. Otherwise it comes
    // from the last sample, as in the next case.
    EXPECT_EQ(format_completed_line(result("x", {}, 1.25f, 7)),
              "[sweep]   completed: 7 iters, 1.2s wall, final exploit=NaN%\n");
    EXPECT_EQ(format_completed_line(result("x", {{4, 2.5f, 1}}, 3.0f, 4)),
              "[sweep]   completed: 4 iters, 3.0s wall, final exploit=2.5000%\n");
}

// With no results there are no iteration columns and no ranking of the best, but the table head,
// the second heading and the closing rule stay. The label column is 32 wide and the wall time 10,
// with one space between.
TEST(SweepTexts, ComparisonWithoutResults) {
    std::string expect = "\n" + kRule72 + "\n  DCFR Parameter Sweep — Convergence Comparison\n" + kRule72 + "\n\n" +
                         "config                             wall (s)\n" + std::string(32, '-') + " " +
                         std::string(10, '-') + "\n\n── Iters to first reach exploit < 1.0% ──\n\n" + kRule72 + "\n";
    EXPECT_EQ(format_sweep_comparison({}), expect);
}

TEST(SweepTexts, ComparisonTableAndRankings) {
    // The rows are chosen for their gaps and ties: α=1 has no check at 20, "none" has no check at
    // all, and γ=8 and c share 0.9 at the same iteration.
    std::vector<SweepResult> rs = {
        result("γ=8", {{10, 5.0f, 1}, {20, 0.9f, 2}}, 2.0f),
        result("α=1", {{10, 0.8f, 1}}, 1.5f),
        result("none", {}, 0.3f),
        result("b", {{20, 0.5f, 2}}, 2.5f),
        result("c", {{20, 0.9f, 2}}, 2.5f),
        result("d", {{20, 3.0f, 2}}, 2.5f),
        result("e", {{20, 4.0f, 2}}, 2.5f),
        result("f", {{20, 0.1f, 2}}, 2.5f),
    };
    std::string o = format_sweep_comparison(rs);
    // Builds a row with the same padding functions as the code under test, so the Greek letters
    // and the dash for a missing check line up by characters.
    auto line = [](const std::string& label, const std::string& c10, const std::string& c20, const std::string& wall) {
        return pad_left_aligned(label, 32) + " " + pad_right_aligned(c10, 10) + " " + pad_right_aligned(c20, 10) + " " +
               pad_right_aligned(wall, 10) + "\n";
    };
    EXPECT_NE(o.find(line("config", "iter 10", "iter 20", "wall (s)")), std::string::npos) << o;
    EXPECT_NE(o.find(line("γ=8", "5.0000", "0.9000", "2.0")), std::string::npos) << o;
    EXPECT_NE(o.find(line("α=1", "0.8000", "—", "1.5")), std::string::npos) << o;
    EXPECT_NE(o.find(line("none", "—", "—", "0.3")), std::string::npos) << o;

    // Best at iteration 20: f, b, then γ=8 and c tie at 0.9 in run order; five at most.
    std::string best = "── Best convergence at iter 20 ──\n"
                       "  1. " + pad_left_aligned("f", 32) + " exploit = 0.1000%  (wall 2.5s)\n"
                       "  2. " + pad_left_aligned("b", 32) + " exploit = 0.5000%  (wall 2.5s)\n"
                       "  3. " + pad_left_aligned("γ=8", 32) + " exploit = 0.9000%  (wall 2.0s)\n"
                       "  4. " + pad_left_aligned("c", 32) + " exploit = 0.9000%  (wall 2.5s)\n"
                       "  5. " + pad_left_aligned("d", 32) + " exploit = 3.0000%  (wall 2.5s)\n\n";
    // Only results with a sample at the last column, 20, are ranked. α=1 is left out although its
    // 0.8 at iteration 10 is lower than γ=8's 0.9.
    EXPECT_NE(o.find(best), std::string::npos) << o;
    // With 4.0, e would be the sixth entry, one more than the list holds.
    EXPECT_EQ(o.find("  6. " + pad_left_aligned("e", 32) + " exploit"), std::string::npos);

    // First below 1.0%: α=1 at 10, then γ=8, b, c, f at 20 in run order, then the rest.
    std::string reach = "── Iters to first reach exploit < 1.0% ──\n"
                        "  1. " + pad_left_aligned("α=1", 32) + " iter 10\n"
                        "  2. " + pad_left_aligned("γ=8", 32) + " iter 20\n"
                        "  3. " + pad_left_aligned("b", 32) + " iter 20\n"
                        "  4. " + pad_left_aligned("c", 32) + " iter 20\n"
                        "  5. " + pad_left_aligned("f", 32) + " iter 20\n"
                        "  6. " + pad_left_aligned("none", 32) + " did not reach (final NaN%)\n"
                        "  7. " + pad_left_aligned("d", 32) + " did not reach (final 3.0000%)\n"
                        "  8. " + pad_left_aligned("e", 32) + " did not reach (final 4.0000%)\n\n" + kRule72 + "\n";
    // This list has no cut at five: all eight results appear, those that never got below the limit
    // with their last value. γ=8 is listed at 20 because its check at 10 still had 5.0.
    EXPECT_NE(o.find(reach), std::string::npos) << o;
}

// ---- the mode through the executable ----

TEST(SweepCli, TwoConfigurations) {
    auto dir = temp_dir("two");
    auto r = run_norvik(dir, "NORVIK_SWEEP_LIMIT=2", "--dcfr-sweep '" + fixture("sweep_small_job.json") + "' --iters 60");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[sweep] starting DCFR parameter sweep\n[sweep]   job          = "), std::string::npos);
    // The iteration limit is the one from --iters, not the job's own 250. The 26 OOP hands are
    // those of AA,KK,QQ,AKs,JTs: three pairs of 6 and two suited hands of 4, each with weight 1.
    EXPECT_NE(r.err.find("[sweep]   flop         = [45, 22, 0]\n[sweep]   max_iter     = 60\n"
                         "[sweep]   n_configs    = 11\n[sweep]   OOP weight   = 26.0 (26 nonzero combos)\n"
                         "[sweep]   IP  weight   = 20.0 (20 nonzero combos)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("=== Config 1/11: baseline α1.5 γ4 w30 res=on ==="), std::string::npos);
    EXPECT_NE(r.err.find("=== Config 2/11: γ=2  (orig DCFR) ==="), std::string::npos);
    // The limit cuts the run short but not the total in the headings, which stays at 11.
    EXPECT_EQ(r.err.find("=== Config 3/11"), std::string::npos);
    // Each solve runs with its configuration's DCFR_* values (γ 4, then 2; the rest equal).
    const size_t first = r.err.find("=== Config 1/11"), second = r.err.find("=== Config 2/11");
    ASSERT_LT(first, second);
    const std::string params = "[solver] CFR_ALGO=dcfr params: alpha=1.500 beta=0.000 gamma=";
    // Each search starts at its configuration's heading. Requiring p1 to lie before the second
    // heading proves that the line belongs to the first solve, and also excludes npos, which is
    // the largest value.
    const size_t p1 = r.err.find(params, first), p2 = r.err.find(params, second);
    ASSERT_LT(p1, second) << r.err;
    ASSERT_NE(p2, std::string::npos) << r.err;
    // 24 is the length of the expected text, from the value of γ to the end of "reset=on".
    EXPECT_EQ(r.err.substr(p1 + params.size(), 24), "4.000 warmup=30 reset=on");
    EXPECT_EQ(r.err.substr(p2 + params.size(), 24), "2.000 warmup=30 reset=on");
    EXPECT_EQ(count_of(r.err, "[sweep]   completed: 60 iters, "), 2u) << r.err;
    EXPECT_NE(r.err.find("\n[sweep] all configs complete in "), std::string::npos);

    // rfind with position 0 can only match at the very start, so this also proves that nothing
    // else was written to standard output before the comparison.
    EXPECT_EQ(r.out.rfind("\n" + kRule72 + "\n  DCFR Parameter Sweep — Convergence Comparison\n", 0), 0u) << r.out;
    // The columns are the driver's checks: the first iteration, every 50th and the last.
    EXPECT_NE(r.out.find("\n" + pad_left_aligned("config", 32) + "     iter 1    iter 50    iter 60   wall (s)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n" + pad_left_aligned("baseline α1.5 γ4 w30 res=on", 32) + " "), std::string::npos);
    EXPECT_NE(r.out.find("\n" + pad_left_aligned("γ=2  (orig DCFR)", 32) + " "), std::string::npos);
    EXPECT_NE(r.out.find("── Best convergence at iter "), std::string::npos);
    EXPECT_NE(r.out.find("── Iters to first reach exploit < 1.0% ──\n  1. "), std::string::npos);
    EXPECT_NE(r.out.find("\n  2. "), std::string::npos);
}

// The comparison without its wall-time figures.
std::string without_wall(const std::string& out) {
    std::string o;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // A ranking line ends with its wall time, so everything from "(wall " on goes. Table rows
        // have no such mark and are told by shape: longer than label, space and one cell (32 + 1 +
        // 10 = 43), no indent and no heading dashes. The last 11 bytes are a space and a 10-wide
        // cell. The long ═ rules lose 11 bytes as well, but in both texts alike.
        if (auto w = line.find("(wall "); w != std::string::npos) line.erase(w);
        else if (line.size() > 43 && line.rfind("  ", 0) != 0 && line.find("──") == std::string::npos)
            line.erase(line.size() - 11);  // a table row's last cell
        o += line + "\n";
        at = end + 1;
    }
    return o;
}

TEST(SweepCli, TableComesFromTheChecksWhateverTheDrainTiming) {
    // A drain held back far past the solve's length sees every event at once at the end;
    // the table must still hold every check at its own iteration.
    const std::string args = "--dcfr-sweep '" + fixture("sweep_small_job.json") + "' --iters 60";
    auto idle = run_norvik(temp_dir("idle"), "NORVIK_SWEEP_LIMIT=2", args);
    auto slow = run_norvik(temp_dir("slow"), "NORVIK_SWEEP_LIMIT=2 NORVIK_TEST_SWEEP_POLL_MS=1500", args);
    ASSERT_EQ(idle.code, 0) << idle.err;
    ASSERT_EQ(slow.code, 0) << slow.err;
    // Exploitability figures are compared too, so this also needs two separate solves of the same
    // job to give the same numbers.
    EXPECT_EQ(without_wall(idle.out), without_wall(slow.out));
    // Equal texts could both lack a column, so the expected ones are checked by name.
    EXPECT_NE(slow.out.find("     iter 1    iter 50    iter 60   wall (s)\n"), std::string::npos) << slow.out;
}

TEST(SweepCli, ChecksOnlyInsideTheWarmupAreNotRanked) {
    // 20 iterations stay below the baseline's warm-up of 30, so no check can fall after it. Both
    // rankings must then give way to the note.
    auto r = run_norvik(temp_dir("warm"), "NORVIK_SWEEP_LIMIT=1",
                        "--dcfr-sweep '" + fixture("sweep_small_job.json") + "' --iters 20");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("── No check after the warm-up: the last one (iter 20) still rates the starting strategy"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Best convergence"), std::string::npos);
    EXPECT_EQ(r.out.find("Iters to first reach"), std::string::npos);
}

TEST(SweepCli, FailedConfigurationsKeepTheirRowsAndFailTheRun) {
    // The sampled path refuses a river-bucketed solver at its first iteration.
    auto dir = temp_dir("fail");
    auto r = run_norvik(dir, "NORVIK_SWEEP_LIMIT=2 USE_MCCFR=1 NORVIK_TEST_RIVER_BUCKETS=5",
                        "--dcfr-sweep '" + fixture("sweep_small_job.json") + "' --iters 5");
    // The exit code is 1 even though the comparison was printed. Two FAILED lines show that the
    // sweep went on to the second configuration after the first had failed.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(count_of(r.err, "FAILED: river-bucketed solver does not support the MCCFR path"), 2u) << r.err;
    EXPECT_NE(r.out.find(fmt::format("\n{} ", pad_left_aligned("γ=2  (orig DCFR)", 32))), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[sweep] error: 2 of 2 configurations failed"), std::string::npos) << r.err;
    EXPECT_NE(log_text(dir).find("[sweep] error: 2 of 2 configurations failed"), std::string::npos);
}

TEST(SweepCli, NoConfigurationAndErrors) {
    auto dir = temp_dir("zero");
    // With a limit of 0 the job is still loaded and the banner printed, but nothing is solved.
    // That counts as success, and standard output is exactly the empty comparison.
    auto r = run_norvik(dir, "NORVIK_SWEEP_LIMIT=0", "--iters 7 --dcfr-sweep '" + fixture("sweep_small_job.json") + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[sweep]   max_iter     = 7\n"), std::string::npos) << r.err;  // --iters before the mode
    EXPECT_EQ(r.err.find("=== Config"), std::string::npos);
    EXPECT_NE(r.err.find("[sweep] all configs complete in "), std::string::npos);
    EXPECT_EQ(r.out, format_sweep_comparison({}));

    struct Case {
        const char* args;
        int code;
        const char* log;
    };
    const std::string job = fixture("sweep_small_job.json");
    const std::string missing = (dir / "missing.json").string();
    // Wrong usage exits with 2, a job that cannot be used with 1. The words in capitals stand for
    // paths known only at run time. The bad flop names card 45 twice, and 60 lies beyond a 52-card
    // deck.
    const Case cases[] = {
        {"--dcfr-sweep", 2, "usage: --dcfr-sweep <job.json> [--iters N]"},
        {"--dcfr-sweep MISSING", 1, "[sweep] error: failed to load job from MISSING: "},
        {"--dcfr-sweep NOFLOPS", 1, "[sweep] error: job NOFLOPS has no flops"},
        {"--dcfr-sweep BADFLOP", 1, "bad flop [45, 45, 60]"},
        {"--dcfr-sweep BADRANGE", 1, "[sweep] error: OOP range parse: "},
    };
    for (const auto& c : cases) {
        // Applied to both the arguments and the expected log text, so the path in the message must
        // be the one that was passed in.
        auto subst = [&](std::string s) {
            const std::pair<const char*, std::string> names[] = {{"MISSING", missing},
                                                                 {"NOFLOPS", fixture("sweep_noflops_job.json")},
                                                                 {"BADFLOP", fixture("sweep_badflop_job.json")},
                                                                 {"BADRANGE", fixture("sweep_badrange_job.json")}};
            for (const auto& [k, v] : names)
                if (auto p = s.find(k); p != std::string::npos) s.replace(p, std::strlen(k), v);
            return s;
        };
        SCOPED_TRACE(c.args);
        // Emptied for each case, so a message logged by an earlier case cannot satisfy this one.
        auto d = temp_dir("err");
        // The limit of 0 shows that the job is checked before any solve and whether or not one is
        // to follow.
        auto e = run_norvik(d, "NORVIK_SWEEP_LIMIT=0", subst(c.args));
        EXPECT_EQ(e.code, c.code);
        EXPECT_NE(log_text(d).find(subst(c.log)), std::string::npos) << log_text(d);
        EXPECT_EQ(e.err.find("[sweep] starting"), std::string::npos);  // nothing printed before a failure
    }
}

TEST(SweepCli, SavedSolutionRecordsWhatTheSolveReached) {
    auto dir = temp_dir("save");
    fs::path nrx = dir / "sweep.nrx";
    // The leading plus takes the count rule through the real environment: +1 runs one
    // configuration.
    auto r = run_norvik(dir, fmt::format("NORVIK_SWEEP_LIMIT=+1 NORVIK_SWEEP_SAVE='{}'", nrx.string()),
                        "--dcfr-sweep '" + fixture("sweep_small_job.json") + "' --iters 3");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[sweep]   saved " + nrx.string() + " in "), std::string::npos) << r.err;
    auto opened = read_solution_file(nrx);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The file holds the iterations really run, 3 from --iters, while its stored config further
    // down keeps the job's 250.
    EXPECT_EQ(opened->meta.iterations, 3u);
    EXPECT_TRUE(std::isfinite(opened->meta.exploitability));
    EXPECT_GT(opened->meta.exploitability, 0.0f);
    EXPECT_EQ(opened->meta.profile_name, "sweep small");
    EXPECT_EQ(opened->meta.oop_range, "AA,KK,QQ,AKs,JTs");
    EXPECT_EQ(opened->meta.config.max_iterations, 250u);  // the job's own settings
    // The completed line's final exploit is the one stored.
    EXPECT_NE(r.err.find(fmt::format("final exploit={:.4f}%", opened->meta.exploitability)), std::string::npos);

    // A save that cannot be written is reported and does not fail the sweep.
    auto bad = run_norvik(dir, fmt::format("NORVIK_SWEEP_LIMIT=1 NORVIK_SWEEP_SAVE='{}'", (nrx / "x.nrx").string()),
                          "--dcfr-sweep '" + fixture("sweep_small_job.json") + "' --iters 2");
    EXPECT_EQ(bad.code, 0);
    EXPECT_NE(bad.err.find("[sweep]   save FAILED: "), std::string::npos) << bad.err;
}
