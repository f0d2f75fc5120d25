/*
 * Formats the edited player's range, asks for a destination and writes the text there, and any
 * step can end the save early. The text is made before the dialog opens, and a failed dialog or
 * write is both logged and returned.
 */
#include "src/spot/range_save.h"

#include "common/log.h"

#include "common/fs.h"

namespace norvik {

FileDialogRequest range_save_request(uint8_t player, const Settings& settings) {
    FileDialogRequest r;
    r.kind = FileDialogKind::Save;
    r.title = "Save range text";
    r.filters = {{"Range text", {"txt", "range"}}};
    r.file_name = player == 0 ? "oop_range.txt" : "ip_range.txt";
    r.start_folder = settings.ranges_folder;
    return r;
}

Result<std::optional<std::filesystem::path>> save_range_text_dialog(const RangeEditorView& view, FileDialogs& dialogs) {
    // The view holds two ranges, so this check has to come before the index below.
    if (view.editing_player > 1) return err("save range: no player {} to save", view.editing_player);
    const std::string text = format_range(view.ranges[view.editing_player]);
    auto chosen = dialogs.show(range_save_request(view.editing_player, view.settings));
    if (!chosen.ok()) {
        log_line("[save] range text: {}", chosen.error());
        return chosen.context("save range");
    }
    // A cancelled dialog is a success without a path. It must leave here, because the double
    // dereference below needs a value.
    if (!chosen->has_value()) return std::optional<std::filesystem::path>();
    const std::filesystem::path& path = **chosen;
    if (Status st = write_file_atomic(path, text); !st.ok()) {
        log_line("[save] range text: {}", st.error());
        return Error{st.error()};
    }
    return std::optional<std::filesystem::path>(path);
}

}  // namespace norvik
