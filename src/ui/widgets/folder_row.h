// A folder picker row of the settings window: the name, "Browse…" and the current path,
// shortened from the left by characters. The dialog is the FileDialogs layer's; saving the
// settings is the caller's.
#pragma once

#include "common/platform/dialogs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::ui {

// "(not set)", the path, or "…" and its last 42 characters past 44.
std::string folder_display_text(const std::optional<std::filesystem::path>& folder);
// The dialog request of a row: "Choose {} folder", starting in the current folder.
FileDialogRequest folder_dialog_request(std::string_view name, const std::optional<std::filesystem::path>& folder);
// Applies the dialog's answer; true when a new folder was picked. Errors change nothing.
bool apply_folder_answer(const FileDialogResult& answer, std::optional<std::filesystem::path>& folder);

// One row of a three-column table; true when a new folder was picked in this call.
bool folder_picker_row(std::string_view name, std::optional<std::filesystem::path>& folder, FileDialogs& dialogs);

}  // namespace norvik::ui
