/*
 * Checks the file dialogs that run zenity or kdialog as a child process: the arguments they get,
 * how output and exit code become a result, and which program the environment leads to. A result
 * is an error, a path, or a value without a path, which means cancel. The FakeTool fixture writes
 * a shell script named zenity and steers it through environment variables, so no real dialog
 * opens. The last test covers the in-memory fake that answers from a queue.
 */
#include "common/platform/dialogs.h"

#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using norvik::FileDialogKind;
using norvik::FileDialogRequest;

namespace {

FileDialogRequest range_request() {
    FileDialogRequest r;
    r.kind = FileDialogKind::Save;
    r.title = "Save range";
    // Two extensions, so that the tests show how each tool's filter syntax joins several patterns.
    r.filters = {{"Range text", {"txt", "range"}}};
    r.file_name = "oop_range.txt";
    r.start_folder = "/data/ranges";
    return r;
}

TEST(FileDialogs, ArgumentVectors) {
    using V = std::vector<std::string>;
    // Both tools get folder and file name joined into one path. Zenity wants the filter name and
    // patterns split by a bar, kdialog wants the patterns in brackets.
    EXPECT_EQ(norvik::zenity_arguments(range_request()),
              (V{"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=Save range",
                 "--filename=/data/ranges/oop_range.txt", "--file-filter=Range text | *.txt *.range"}));
    EXPECT_EQ(norvik::kdialog_arguments(range_request()),
              (V{"kdialog", "--title", "Save range", "--getsavefilename", "/data/ranges/oop_range.txt",
                 "Range text (*.txt *.range)"}));

    FileDialogRequest no_folder = range_request();
    no_folder.start_folder.reset();
    // Entry 5 is the file name argument. Without a start folder it is the bare name.
    EXPECT_EQ(norvik::zenity_arguments(no_folder)[5], "--filename=oop_range.txt");

    FileDialogRequest folder;
    folder.kind = FileDialogKind::Folder;
    folder.start_folder = "/data";
    // The slash at the end marks the path as a folder to open in. With no title set, the title
    // argument is left out.
    EXPECT_EQ(norvik::zenity_arguments(folder), (V{"zenity", "--file-selection", "--directory", "--filename=/data/"}));
    EXPECT_EQ(norvik::kdialog_arguments(folder), (V{"kdialog", "--getexistingdirectory", "/data/"}));
}

// A stand-in for zenity: records its arguments and environment, prints $ANSWER, writes
// $ERR to standard error and exits with $RC.
class FakeTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("records_dialogs_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        // The script bears the real program's name so that the search through PATH can find it
        // too.
        script_ = dir_ / "bin" / "zenity";
        ASSERT_TRUE(norvik::write_file_atomic(script_,
                                              "#!/bin/sh\n"
                                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ARGS_OUT\"\n"
                                              "env > \"$ARGS_OUT.env\"\n"
                                              "[ -n \"$ANSWER\" ] && printf '%s\\n' \"$ANSWER\"\n"
                                              "[ -n \"$ERR\" ] && printf '%s\\n' \"$ERR\" >&2\n"
                                              "exit $RC\n")
                        .ok());
        ::chmod(script_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // This is the child's whole environment. It needs a PATH of its own, because the script calls
    // env.
    std::vector<std::string> env(const std::string& answer, int rc, const std::string& err = "") const {
        return {"PATH=/usr/bin:/bin", "ARGS_OUT=" + (dir_ / "args").string(), "ANSWER=" + answer,
                "RC=" + std::to_string(rc), "ERR=" + err};
    }
    norvik::FileDialogResult run(const FileDialogRequest& r, const std::vector<std::string>& e) const {
        norvik::ProcessFileDialogs d(norvik::ProcessFileDialogs::Tool::Zenity, script_, e);
        return d.show(r);
    }

    fs::path dir_, script_;
};

TEST_F(FakeTool, ChosenPathComesBackAndArgumentsAreNeverInterpreted) {
    FileDialogRequest r = range_request();
    // A shell would run the two commands and expand the variable. The argument has to arrive
    // letter for letter, which shows that no shell handles it on the way.
    r.title = "it's \"$(touch pwned)\" `id` $HOME";
    auto got = run(r, env("/home/u/my ranges/oop.txt", 0));
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(got->value(), "/home/u/my ranges/oop.txt");

    std::string args = norvik::read_file(dir_ / "args").value();
    // The script prints one argument per line, so the newline at the end shows that the title
    // arrived whole and as a single argument.
    EXPECT_NE(args.find("--title=it's \"$(touch pwned)\" `id` $HOME\n"), std::string::npos) << args;
    EXPECT_FALSE(fs::exists("pwned"));
    // Only the environment we passed reaches the child.
    std::string child_env = norvik::read_file(dir_ / "args.env").value();
    EXPECT_NE(child_env.find("RC=0"), std::string::npos);
    EXPECT_EQ(child_env.find("HOME="), std::string::npos) << child_env;
}

TEST_F(FakeTool, CancelNoDisplayAndFailures) {
    // Exit code 1 means cancel, even with a warning on standard error, unless the text says that
    // the display cannot be opened. Code 0 with no output is a cancel too. Other codes are errors
    // that quote only the first line, so boom appears without more.
    struct Case {
        const char* what;
        std::string answer;
        int rc;
        std::string err;
        const char* want;  // "path:...", "cancel" or the error
    } cases[] = {
        {"cancel", "", 1, "", "cancel"},
        {"cancel with a warning", "", 1, "Gtk-Message: no transient parent", "cancel"},
        {"empty answer", "", 0, "", "cancel"},
        {"no display", "", 1, "(zenity:1): Gtk-WARNING **: cannot open display: ",
         "file dialog: zenity failed (exit code 1): (zenity:1): Gtk-WARNING **: cannot open display: "},
        {"tool error", "", 5, "boom\nmore", "file dialog: zenity failed (exit code 5): boom"},
    };
    for (const auto& c : cases) {
        auto got = run(range_request(), env(c.answer, c.rc, c.err));
        // Folds the three outcomes into one string, so the table can hold a single expected value.
        std::string text = !got.ok() ? got.error() : got->has_value() ? "path:" + got->value().string() : "cancel";
        EXPECT_EQ(text, c.want) << c.what;
    }
    // A program that cannot be started is an error that gives its path and the system's reason,
    // not a cancel.
    norvik::ProcessFileDialogs missing(norvik::ProcessFileDialogs::Tool::Kdialog, dir_ / "none", env("", 0));
    auto got = missing.show(range_request());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "start " + (dir_ / "none").string() + ": No such file or directory");
}

TEST_F(FakeTool, ChoosesTheProgramOrTheFallback) {
    // The bin folder holds only the zenity script, so that is the one tool to be found.
    std::string path = "PATH=" + (dir_ / "bin").string() + ":/nonexistent";
    auto with_display = norvik::make_file_dialogs({path, "DISPLAY=:0"});
    EXPECT_NE(dynamic_cast<norvik::ProcessFileDialogs*>(with_display.get()), nullptr);
    auto wayland = norvik::make_file_dialogs({path, "WAYLAND_DISPLAY=wayland-0"});
    EXPECT_NE(dynamic_cast<norvik::ProcessFileDialogs*>(wayland.get()), nullptr);

    // Zenity can be found here, but without a display variable it could not open a window, so the
    // fallback is chosen. Having no handler, the fallback answers with an error.
    auto headless = norvik::make_file_dialogs({path});
    ASSERT_NE(dynamic_cast<norvik::FallbackFileDialogs*>(headless.get()), nullptr);
    EXPECT_EQ(headless->show(range_request()).error(), "no file dialog available (install zenity or kdialog)");

    // A display but no program also leads to the fallback, which now passes the request to the
    // given function and returns its answer.
    auto none_installed = norvik::make_file_dialogs({"PATH=/nonexistent", "DISPLAY=:0"}, [](const FileDialogRequest& r) {
        return norvik::FileDialogResult(std::optional<fs::path>("/in-app/" + r.file_name));
    });
    auto got = none_installed->show(range_request());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value(), "/in-app/oop_range.txt");

    EXPECT_EQ(norvik::find_in_path("zenity", {path}), dir_ / "bin" / "zenity");
    // The colon at the end leaves an empty entry in the list, which must not produce a match.
    EXPECT_EQ(norvik::find_in_path("zenity", {"PATH=/nonexistent:"}), std::nullopt);
}

TEST(FileDialogs, FakeRecordsRequestsAndAnswersInOrder) {
    norvik::FakeFileDialogs fake;
    fake.answer(std::optional<fs::path>("/a.txt"));
    fake.answer(norvik::err_text("broken"));
    EXPECT_EQ(fake.show(range_request())->value(), "/a.txt");
    EXPECT_EQ(fake.show(range_request()).error(), "broken");
    EXPECT_FALSE(fake.show(range_request())->has_value());  // out of answers: cancel
    ASSERT_EQ(fake.requests().size(), 3u);
    // The whole request is compared, so the fake must keep every field as it was passed.
    EXPECT_EQ(fake.requests()[0], range_request());
}

}  // namespace
