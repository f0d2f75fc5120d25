/*
 * Draws one settings row for choosing a folder and writes the pick straight into the caller's
 * optional path. A click on the button builds a request, shows the dialog and applies its answer
 * within the same call, before the path is turned into text, so a new pick is visible in that very
 * frame.
 */
#include "src/ui/widgets/folder_row.h"

#include "src/ui/widgets/buttons.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"

#include <fmt/format.h>
#include <imgui.h>

namespace norvik::ui {

std::string folder_display_text(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return "(not set)";
    std::string s = folder->string();
    // The limit leaves room for the ellipsis: 44 characters stay whole, while 45 become "…" plus
    // the last 42.
    if (utf8_length(s) > 44) return "…" + utf8_suffix(s, 42);
    return s;
}

FileDialogRequest folder_dialog_request(std::string_view name, const std::optional<std::filesystem::path>& folder) {
    FileDialogRequest r;
    r.kind = FileDialogKind::Folder;
    r.title = fmt::format("Choose {} folder", name);
    r.start_folder = folder;
    return r;
}

bool apply_folder_answer(const FileDialogResult& answer, std::optional<std::filesystem::path>& folder) {
    // An error and an answer without a path both leave the folder as it was.
    if (!answer.ok() || !answer.value()) return false;
    folder = *answer.value();
    return true;
}

bool folder_picker_row(std::string_view name, std::optional<std::filesystem::path>& folder, FileDialogs& dialogs) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    text_label(name, Family::Proportional, 12.5f, palette::text());
    ImGui::TableNextColumn();
    // The button call takes no name, so the row's name on the ID stack tells the rows' buttons
    // apart.
    ImGui::PushID(std::string(name).c_str());
    bool changed = false;
    if (browse_button().clicked) changed = apply_folder_answer(dialogs.show(folder_dialog_request(name, folder)), folder);
    ImGui::PopID();
    ImGui::TableNextColumn();
    std::string shown = folder_display_text(folder);
    Response r = text_label(shown, Family::Mono, 12, palette::text_muted());
    std::string full = folder ? folder->string() : shown;
    // Passed through "%s" so that a percent sign in a path is not read as a format.
    if (r.hovered) ImGui::SetTooltip("%s", full.c_str());
    return changed;
}

}  // namespace norvik::ui
