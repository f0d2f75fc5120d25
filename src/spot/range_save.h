// Saving the range being edited as a range text file: format it, ask for a file with the
// native save dialog (starting in the settings' ranges folder when set), write it. The
// write goes through write_file_atomic, and a failure is returned to the caller to show,
// never dropped: the user must learn that the file was not saved.
#pragma once

#include "common/platform/dialogs.h"
#include "common/result.h"
#include "src/spot/range.h"
#include "src/shell/settings.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvik {

// What the save reads of the application object; nothing is changed.
struct RangeEditorView {
    const std::array<Range, 2>& ranges;  // OOP's grid first
    uint8_t editing_player;              // 0 OOP, 1 IP
    const Settings& settings;
};

// The dialog request for player 0 (OOP) or 1 (IP): filter "Range text" (txt, range), the
// proposed name "oop_range.txt" / "ip_range.txt", the ranges folder as start folder.
FileDialogRequest range_save_request(uint8_t player, const Settings& settings);

// Blocks while the dialog is open. Returns the path written, none when the user
// cancelled, or the error of the dialog or of the write ("write {path}: {why}").
Result<std::optional<std::filesystem::path>> save_range_text_dialog(const RangeEditorView& view, FileDialogs& dialogs);

}  // namespace norvik
