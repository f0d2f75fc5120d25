// Scratch folders of one export test program under one root, removed when its tests end,
// and the program's log file read back.
#pragma once

#include "common/fs.h"
#include "common/log.h"

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace norvik::testing {

inline const std::filesystem::path& temp_root() {
    static const std::filesystem::path root =
        std::filesystem::temp_directory_path() / fmt::format("norvik-{}-{}", program_invocation_short_name, ::getpid());
    return root;
}

class RemoveTempRoot : public ::testing::Environment {
public:
    void TearDown() override { std::filesystem::remove_all(temp_root()); }
};
inline const auto* const kRemoveTempRoot = ::testing::AddGlobalTestEnvironment(new RemoveTempRoot);

// An empty folder `tag` under the root.
inline std::filesystem::path temp_dir(const std::string& tag) {
    auto d = temp_root() / tag;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

// The log this program writes to, opened under the root on first use.
inline std::string log_text() {
    static const std::filesystem::path path = [] {
        auto p = temp_dir("log") / "norvik.log";
        open_log_file_at(p);
        return p;
    }();
    auto text = read_file(path);
    return text.ok() ? *text : std::string();
}

}  // namespace norvik::testing
