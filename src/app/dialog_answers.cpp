/*
 * Picks the source of file-dialog answers, a scripted file or the desktop's own dialogs, and turns
 * the next unused script line into a dialog result.
 */
#include "src/app/dialog_answers.h"

#include "common/fs.h"
#include "common/log.h"

#include <cstdlib>
#include <sstream>

namespace norvik {

FileDialogResult AnswerFileDialogs::show(const FileDialogRequest& request) {
    auto text = read_file(file_);
    std::vector<std::string> lines;
    if (text.ok()) {
        std::istringstream in(text.value());
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
    }
    log_line("[dialog] answers file: \"{}\" ({} of {} used)", request.title, used_, lines.size());
    // An unreadable file leaves no lines and cancels like a spent one, without moving the counter,
    // so lines written later are still used.
    if (used_ >= lines.size()) return std::optional<std::filesystem::path>{};
    std::string a = lines[used_++];
    if (a == "cancel") return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::filesystem::path(a)};
}

std::shared_ptr<FileDialogs> make_app_dialogs() {
    const char* v = std::getenv("NORVIK_UI_DIALOG_ANSWERS");
    if (v && *v) return std::make_shared<AnswerFileDialogs>(v);
    return std::shared_ptr<FileDialogs>(make_file_dialogs(current_environment()));
}

}  // namespace norvik
