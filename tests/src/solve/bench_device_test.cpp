// The benchmark's driver runs on the graphics card: a solve through the driver with device
// Gpu prints its result line, and its saved solution opens like one solved on the processor.
#include "tests/src/run_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

namespace fs = std::filesystem;

#ifdef NORVIK_BENCH_BINARY

namespace {

// One field of a "result:" line.
std::string field(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("result: .*\\b" + name + "=([^ \n]+)"))) return "";
    return m[1];
}

}  // namespace

TEST(BenchDevice, TheDriverSolvesOnTheCardAndTheSolutionOpens) {
    const fs::path dir = fs::temp_directory_path() / ("norvik-bench-device-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string job = std::string(NORVIK_TEST_DATA) + "/sweep/sweep_small_job.json";
    const std::string bench = std::string("'") + NORVIK_BENCH_BINARY + "' --job '" + job + "' --iters 3 --threads 2";
    const std::string quiet = " 2>/dev/null";
    // The test switch lets the choice take this machine's software renderer.
    const auto gpu = norvik::testing::run_command("NORVIK_GPU_ALLOW_SOFTWARE=1 LP_NUM_THREADS=2 " + bench +
                                                  " --driver --device gpu --save '" + (dir / "gpu.nrx").string() +
                                                  "'" + quiet);
    const auto cpu = norvik::testing::run_command(bench + " --driver" + quiet);
    ASSERT_EQ(cpu.code, 0) << cpu.out;
    ASSERT_EQ(gpu.code, 0) << gpu.out;
    if (gpu.out.find("backend: cpu-fallback reason=no usable GPU") != std::string::npos)
        GTEST_SKIP() << "no Vulkan device on this machine";
    EXPECT_NE(gpu.out.find("backend: gpu\n"), std::string::npos) << gpu.out;
    EXPECT_NE(cpu.out.find("backend: cpu\n"), std::string::npos) << cpu.out;
    for (const char* f : {"iterations", "tree_nodes", "entries", "exploitability_pct", "ev_oop", "ev_ip"})
        EXPECT_EQ(field(gpu.out, f), field(cpu.out, f)) << f << "\n" << gpu.out << cpu.out;
    // The saved solution opens with the same tree and values.
    const auto load =
        norvik::testing::run_command(std::string("'") + NORVIK_BENCH_BINARY + "' --load '" + (dir / "gpu.nrx").string() + "'" + quiet);
    ASSERT_EQ(load.code, 0) << load.out;
    for (const char* f : {"tree_nodes", "exploitability_pct", "ev_oop", "ev_ip"})
        EXPECT_EQ(field(load.out, f), field(gpu.out, f)) << f << "\n" << load.out;
    // --device belongs to the driver.
    const auto refused = norvik::testing::run_command(bench + " --device gpu 2>&1");
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.out.find("--device needs --driver"), std::string::npos) << refused.out;
    fs::remove_all(dir);
}

#endif  // NORVIK_BENCH_BINARY
