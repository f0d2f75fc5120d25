/*
 * Checks how a player's range is saved through a file dialog. A fake dialog returns the answer a
 * test has queued and records what it was asked. Each test passes both ranges, a player index and
 * the settings, then looks at the recorded request, the returned path and the file on disk. An
 * answer must be queued before the call that uses it.
 */
#include "src/spot/range_save.h"

#include "common/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

class RangeSave : public ::testing::Test {
protected:
    void SetUp() override {
        // No test name is needed in the path: tests of one process run one after another, and each
        // SetUp empties the folder.
        dir_ = fs::path(::testing::TempDir()) / ("records_range_save_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The two ranges differ, so writing the wrong player's range would show.
        ranges_[0] = norvik::parse_range("AA, KK:50").value();
        ranges_[1] = norvik::parse_range("22+, [33.3]A2s+[/33.3], AsKd:0.25").value();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::array<norvik::Range, 2> ranges_;
    norvik::Settings settings_;
    norvik::FakeFileDialogs dialogs_;
};

TEST_F(RangeSave, WritesTheEditedPlayersRange) {
    settings_.ranges_folder = dir_;
    // The type is spelled out because the fake takes an error as its answer too.
    dialogs_.answer(std::optional<fs::path>(dir_ / "ip.txt"));
    auto got = norvik::save_range_text_dialog({ranges_, 1, settings_}, dialogs_);
    ASSERT_TRUE(got.ok()) << got.error();
    // The result has two layers: the outer one tells success from failure, and the optional path
    // inside is empty when the user cancels.
    EXPECT_EQ(got->value(), dir_ / "ip.txt");

    ASSERT_EQ(dialogs_.requests().size(), 1u);
    const auto& r = dialogs_.requests()[0];
    EXPECT_EQ(r.kind, norvik::FileDialogKind::Save);
    EXPECT_EQ(r.file_name, "ip_range.txt");
    EXPECT_EQ(r.start_folder, dir_);
    EXPECT_EQ(r.filters, (std::vector<norvik::FileFilter>{{"Range text", {"txt", "range"}}}));

    std::string text = norvik::read_file(dir_ / "ip.txt").value();
    EXPECT_EQ(text, norvik::format_range(ranges_[1]));
    norvik::Range back = norvik::parse_range(text).value();
    // The text keeps two decimals of a percent, so a weight can move slightly on the way and exact
    // equality would be too strict.
    for (size_t i = 0; i < norvik::Range::size(); ++i) EXPECT_NEAR(back[i], ranges_[1][i], 0.0002f) << i;
}

TEST_F(RangeSave, OopNameDefaultFolderAndEmptyRange) {
    ranges_[0] = norvik::Range{};
    dialogs_.answer(std::optional<fs::path>(dir_ / "oop.txt"));
    ASSERT_TRUE(norvik::save_range_text_dialog({ranges_, 0, settings_}, dialogs_).ok());
    EXPECT_EQ(dialogs_.requests()[0].file_name, "oop_range.txt");
    EXPECT_EQ(dialogs_.requests()[0].start_folder, std::nullopt);  // the dialog's own default
    // An empty range is no error: the file is created with nothing in it.
    EXPECT_EQ(norvik::read_file(dir_ / "oop.txt").value(), "");
}

TEST_F(RangeSave, CancelWritesNothing) {
    // With no answer queued the fake acts like a cancelled dialog, which counts as success without
    // a path.
    auto got = norvik::save_range_text_dialog({ranges_, 0, settings_}, dialogs_);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RangeSave, FailuresAreReportedAndTheOldFileKept) {
    fs::path file = dir_ / "keep.txt";
    ASSERT_TRUE(norvik::write_file_atomic(file, "QQ").ok());
    dialogs_.answer(std::optional<fs::path>(file));
    norvik::set_atomic_write_fail_after_for_tests(2);
    auto got = norvik::save_range_text_dialog({ranges_, 1, settings_}, dialogs_);
    // Put back before any ASSERT can leave the test, or later writes would fail too.
    norvik::set_atomic_write_fail_after_for_tests(-1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("write " + file.string() + ": ", 0), 0u) << got.error();
    EXPECT_EQ(norvik::read_file(file).value(), "QQ");

    // The parent folder does not exist, and unlike saving a job this does not create it.
    dialogs_.answer(std::optional<fs::path>(dir_ / "missing" / "x.txt"));
    got = norvik::save_range_text_dialog({ranges_, 1, settings_}, dialogs_);
    ASSERT_FALSE(got.ok());

    dialogs_.answer(norvik::err_text("no file dialog available (install zenity or kdialog)"));
    got = norvik::save_range_text_dialog({ranges_, 1, settings_}, dialogs_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "save range: no file dialog available (install zenity or kdialog)");
}

}  // namespace
