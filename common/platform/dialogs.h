// Native file dialogs behind one small interface. On Linux the native dialog is zenity or
// kdialog, started as a child process with an argument vector (never through a shell, so
// no title or file name is ever interpreted), an explicit environment and its standard
// output captured: the chosen path is its one line of output. When neither program is
// installed the in-app fallback answers (a callback the GUI supplies); without one the
// request fails with a message saying so. Tests use FakeFileDialogs.
//
// Every call blocks the calling thread (the UI thread) until the user answers.
#pragma once

#include "common/result.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvik {

// One filter of a dialog: a name and the extensions it shows ("Range text": txt, range).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot

    bool operator==(const FileFilter&) const = default;
};

enum class FileDialogKind : uint8_t { Save, Open, Folder };

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::Save;
    std::string title;
    std::vector<FileFilter> filters;
    std::string file_name;                            // proposed name (Save)
    std::optional<std::filesystem::path> start_folder;  // none: the dialog's own default

    bool operator==(const FileDialogRequest&) const = default;
};

// The user's answer: a path, or none when the dialog was cancelled. An error means no
// dialog could be shown (or it failed); the caller reports it.
using FileDialogResult = Result<std::optional<std::filesystem::path>>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Shows the dialog and waits for the answer.
    virtual FileDialogResult show(const FileDialogRequest& request) = 0;
};

// zenity or kdialog as a child process.
class ProcessFileDialogs : public FileDialogs {
public:
    enum class Tool : uint8_t { Zenity, Kdialog };

    // `executable`: the program's full path; `environment`: "NAME=value" entries passed to
    // the child as they are.
    ProcessFileDialogs(Tool tool, std::filesystem::path executable, std::vector<std::string> environment);
    FileDialogResult show(const FileDialogRequest& request) override;

private:
    Tool tool_;
    std::filesystem::path executable_;
    std::vector<std::string> environment_;
};

// The argument vectors (argv[0] first) the two programs are started with.
std::vector<std::string> zenity_arguments(const FileDialogRequest& request);
std::vector<std::string> kdialog_arguments(const FileDialogRequest& request);

// The in-app fallback: a callback the GUI supplies; without one every request fails with
// "no file dialog available (install zenity or kdialog)".
class FallbackFileDialogs : public FileDialogs {
public:
    using Handler = std::function<FileDialogResult(const FileDialogRequest&)>;
    explicit FallbackFileDialogs(Handler handler = {}) : handler_(std::move(handler)) {}
    FileDialogResult show(const FileDialogRequest& request) override;

private:
    Handler handler_;
};

// Scripted answers for tests: records every request and returns the queued answers in
// order (cancel once they run out).
class FakeFileDialogs : public FileDialogs {
public:
    FileDialogResult show(const FileDialogRequest& request) override;
    void answer(FileDialogResult result) { answers_.push_back(std::move(result)); }
    const std::vector<FileDialogRequest>& requests() const { return requests_; }

private:
    std::deque<FileDialogResult> answers_;
    std::vector<FileDialogRequest> requests_;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// The first executable `name` found in the PATH of `environment`, or none.
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::vector<std::string>& environment);

// The program's dialogs: zenity, else kdialog, found on the PATH of `environment`, else
// the in-app fallback with `fallback`.
std::unique_ptr<FileDialogs> make_file_dialogs(const std::vector<std::string>& environment,
                                               FallbackFileDialogs::Handler fallback = {});

}  // namespace norvik
