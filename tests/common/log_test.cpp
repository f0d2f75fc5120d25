/*
 * Checks that lines logged from several threads at once reach the file whole and that none are
 * lost.
 */
#include "common/log.h"

#include "common/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

TEST(Log, ConcurrentWritersProduceWholeLines) {
    auto dir = fs::temp_directory_path() / fmt::format("norvik-logtest-{}", ::getpid());
    fs::remove_all(dir);
    norvik::write_log_line("before open is a no-op");
    norvik::open_log_file_at(dir / "norvik.log");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            // Each thread ends its lines with 100 copies of its own letter, so a line mixed from
            // two threads shows up as an uneven tail.
            for (int i = 0; i < 200; ++i) norvik::log_line("[test] thread {} line {} {}", t, i, std::string(100, 'a' + t));
        });
    for (auto& t : ts) t.join();
    auto text = norvik::read_file(dir / "norvik.log").value();
    std::istringstream in(text);
    std::string line;
    int n = 0;
    std::getline(in, line);
    EXPECT_NE(line.find("] ──────── norvik launched ────────"), std::string::npos);
    while (std::getline(in, line)) {
        ++n;
        ASSERT_EQ(line[0], '[');
        ASSERT_EQ(line[20], ']');
        char c = line.back();
        ASSERT_EQ(line.substr(line.size() - 100), std::string(100, c));
    }
    // 8 threads times 200 lines; the launch line was read off before the count.
    EXPECT_EQ(n, 1600);
    EXPECT_EQ(text.find("before open"), std::string::npos);
    fs::remove_all(dir);
}
