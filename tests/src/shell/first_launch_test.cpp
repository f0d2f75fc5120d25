/*
 * Runs the first-launch setup in-process on throwaway folders and compares its messages as whole
 * strings, so an extra or missing line fails a test. bootstrap_user_data takes a base folder and
 * the executable's path, looks for templates starting from that path, and fills a `norvik` folder
 * under the base. The marker file it leaves there turns later calls into silent no-ops. The
 * template search and the recursive copy are also tested on their own, for the layouts and link
 * loops that a full setup would not show clearly.
 */
#include "src/shell/first_launch.h"

#include "common/fs.h"
#include "common/platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace norvik;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        // The object's address keeps two folders alive in one process apart, and the process id
        // does the same for test programs running in parallel.
        path = fs::temp_directory_path() / ("norvik-launch-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(path);
    }
    // Cleanup sits in the destructor so that it also happens when a failed ASSERT returns early
    // from the test.
    ~TempDir() { fs::remove_all(path); }
};

size_t count_folders(const fs::path& root) {
    // Starts at 1 because the iterator visits only what is below `root`, not `root` itself.
    size_t n = 1;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory()) ++n;
    return n;
}
}  // namespace

TEST(FirstLaunch, CreatesTheTreeAndTheMarkerOnceWithoutTemplates) {
    TempDir t;
    std::ostringstream err;
    // The `bin` folder is never created: the executable's path serves only as a starting point for
    // the template search, which finds nothing here.
    bootstrap_user_data(t.path, t.path / "bin" / "norvik", err);
    fs::path root = t.path / "norvik";
    // The root is counted too, so this means 60 folders below it. Adding or removing a default
    // folder changes the number.
    EXPECT_EQ(count_folders(root), 61u);
    EXPECT_TRUE(fs::is_directory(root / "library" / "srp" / "sbvsbb"));
    EXPECT_FALSE(fs::exists(root / "library" / "5bp"));
    EXPECT_EQ(read_file(root / ".bootstrap_v2").value(), "1\n");
    EXPECT_EQ(err.str(), "[bootstrap] no templates/ directory found; skipping default content\n"
                         "[bootstrap] first-launch setup complete at " + root.string() + "\n");

    // Deleting a folder makes a repeated setup visible. If the second call ignored the marker,
    // `jobs` would come back and `again` would not be empty.
    fs::remove_all(root / "jobs");
    std::ostringstream again;
    bootstrap_user_data(t.path, t.path / "bin" / "norvik", again);
    EXPECT_EQ(again.str(), "");
    EXPECT_FALSE(fs::exists(root / "jobs"));
}

TEST(FirstLaunch, CopiesTemplatesWithoutReplacingUserFiles) {
    TempDir t;
    fs::path exe = t.path / "app" / "norvik";
    fs::create_directories(t.path / "app" / "templates" / "ranges" / "bu");
    fs::create_directories(t.path / "app" / "templates" / "jobs");
    ASSERT_TRUE(write_file_atomic(t.path / "app" / "templates" / "ranges" / "bu" / "open.txt", "AA").ok());
    ASSERT_TRUE(write_file_atomic(t.path / "app" / "templates" / "ranges" / "bu" / "mine.txt", "KK").ok());
    ASSERT_TRUE(write_file_atomic(t.path / "app" / "templates" / "jobs" / "j.json", "{}").ok());
    // The user's file is in place but the marker is not, so the setup runs in full and meets an
    // existing mine.txt. The template's "KK" must not replace "edited", while open.txt, which the
    // user lacks, is copied.
    fs::create_directories(t.path / "data" / "norvik" / "ranges" / "bu");
    ASSERT_TRUE(write_file_atomic(t.path / "data" / "norvik" / "ranges" / "bu" / "mine.txt", "edited").ok());
    std::ostringstream err;
    bootstrap_user_data(t.path / "data", exe, err);
    fs::path root = t.path / "data" / "norvik";
    EXPECT_EQ(read_file(root / "ranges" / "bu" / "open.txt").value(), "AA");
    EXPECT_EQ(read_file(root / "ranges" / "bu" / "mine.txt").value(), "edited");
    EXPECT_FALSE(fs::exists(root / "jobs" / "j.json"));  // jobs are not default content
    EXPECT_EQ(err.str(), "[bootstrap] first-launch setup complete at " + root.string() + "\n");
}

TEST(FirstLaunch, ProjectTemplateFolderAndAFileNamedTemplatesAreFound) {
    TempDir t;
    fs::create_directories(t.path / "repo" / "build" / "bin");
    fs::create_directories(t.path / "repo" / "installer" / "assets" / "templates");
    // From repo/build/bin the search gets up to `repo` and then down into
    // installer/assets/templates.
    EXPECT_EQ(find_template_dir(t.path / "repo" / "build" / "bin" / "norvik"),
              t.path / "repo" / "installer" / "assets" / "templates");
    // An entry named `templates` beside the executable now wins over the project folder, even
    // though it is a plain file.
    ASSERT_TRUE(write_file_atomic(t.path / "repo" / "build" / "bin" / "templates", "x").ok());
    EXPECT_EQ(find_template_dir(t.path / "repo" / "build" / "bin" / "norvik"), t.path / "repo" / "build" / "bin" / "templates");
    std::ostringstream err;
    bootstrap_user_data(t.path / "data", t.path / "repo" / "build" / "bin" / "norvik", err);
    // With a file in place of the template folder the setup still completes, and prints neither a
    // copy error nor the line about missing templates.
    EXPECT_EQ(err.str(), "[bootstrap] first-launch setup complete at " + (t.path / "data" / "norvik").string() + "\n");
}

TEST(FirstLaunch, ALinkLoopInTheTemplatesEndsTheCopy) {
    TempDir t;
    fs::path src = t.path / "templates" / "ranges";
    fs::create_directories(src / "bu");
    ASSERT_TRUE(write_file_atomic(src / "bu" / "a.txt", "AA").ok());
    // The link points back to its own ancestor, so a copy that followed it would go through
    // bu/loop/bu/loop and on without end.
    fs::create_directory_symlink(src, src / "bu" / "loop");
    // The loop is not an error: the copy succeeds, keeps the ordinary file and leaves the link
    // out.
    ASSERT_TRUE(copy_dir_recursive(src, t.path / "out").ok());
    EXPECT_TRUE(fs::exists(t.path / "out" / "bu" / "a.txt"));
    EXPECT_FALSE(fs::exists(t.path / "out" / "bu" / "loop"));
}

// With no base folder there is nowhere to write, so the only effect is this one message.
TEST(FirstLaunch, NoBaseFolderSkipsWithItsMessage) {
    std::ostringstream err;
    bootstrap_user_data(std::nullopt, std::nullopt, err);
    EXPECT_EQ(err.str(), "[bootstrap] couldn't resolve user data directory — skipping\n");
}
