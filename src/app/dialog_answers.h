// A test-only switch for real-window tests: NORVIK_UI_DIALOG_ANSWERS=<file> answers file
// dialogs from the file, one line per dialog in order ("cancel" or a path); once the lines
// run out every dialog is cancelled. The file is read again at each dialog, so a test may
// write it while the program runs.
#pragma once

#include "common/platform/dialogs.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace norvik {

class AnswerFileDialogs : public FileDialogs {
public:
    explicit AnswerFileDialogs(std::filesystem::path file) : file_(std::move(file)) {}
    FileDialogResult show(const FileDialogRequest& request) override;

private:
    std::filesystem::path file_;
    size_t used_ = 0;
};

// The program's dialogs: the answers file when the switch is set, else zenity or kdialog.
std::shared_ptr<FileDialogs> make_app_dialogs();

}  // namespace norvik
