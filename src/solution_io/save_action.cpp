/*
 * Carries out the save action from the on-screen spot to the file. save_solution_as stops early if
 * nothing is solved, builds the metadata, shows the dialog with a name suggested from the flop,
 * and passes solver, metadata and chosen path to the writer. Dialog and write failures go to both
 * the log and the status line, while a cancelled dialog leaves no trace.
 */
#include "src/solution_io/save_action.h"

#include "common/log.h"
#include "src/solution_io/writer.h"

#include <cstdio>
#include <filesystem>
#include <limits>

namespace norvik {

SolutionMeta solution_meta_for_save(const SaveSolutionView& view) {
    SolutionMeta meta;
    meta.format_marker = 1;
    if (const auto* fin = view.last_event.get<SolverEvent::Finished>()) {
        meta.iterations = fin->iterations;
        meta.exploitability = fin->exploit;
    } else {
        // NaN stands for an unknown exploitability; 0 would claim a perfect solution.
        meta.iterations = 0;
        meta.exploitability = std::numeric_limits<float>::quiet_NaN();
    }
    meta.config = view.config.clone();
    meta.oop_range = format_range(view.ranges[0]);
    meta.ip_range = format_range(view.ranges[1]);
    meta.profile_name = view.profile_name;
    return meta;
}

std::string suggested_solution_name(const std::array<std::optional<poker_eval::Card>, 3>& slots) {
    // One empty slot is enough for the generic name. The cards otherwise keep their slot order and
    // are not sorted.
    if (!slots[0] || !slots[1] || !slots[2]) return "solution.nrx";
    return fmt::format("{}{}{}.nrx", poker_eval::card_text(*slots[0]), poker_eval::card_text(*slots[1]),
                       poker_eval::card_text(*slots[2]));
}

FileDialogRequest save_solution_request(const SaveSolutionView& view) {
    FileDialogRequest r;
    r.kind = FileDialogKind::Save;
    r.title = "Save Solution as .nrx";
    r.filters = {FileFilter{"NORVIK Solution", {"nrx"}}};
    r.file_name = suggested_solution_name(view.flop_slots);
    return r;
}

void save_solution_as(const SaveSolutionView& view, FileDialogs& dialogs, StatusMessage& status) {
    if (!view.solved) {
        std::fputs("[solution-io] Save aborted: no solved game in memory.\n", stderr);
        return;
    }
    // Built before the dialog blocks, so the metadata reflects the view as it was when the action
    // began.
    SolutionMeta meta = solution_meta_for_save(view);
    auto answer = dialogs.show(save_solution_request(view));
    if (!answer.ok()) {
        // No dialog could be shown: the user must learn why nothing was saved.
        log_line("[solution-io] Save failed: {}", answer.error());
        status.set(fmt::format("Save failed: {}", answer.error()), StatusKind::Error);
        return;
    }
    // The answer has two layers: an error means the dialog failed, while a success without a path
    // means the user cancelled.
    if (!answer.value()) return;  // cancelled
    const std::filesystem::path path = *answer.value();
    auto st = write_solution_file(*view.solved, meta, path);
    if (!st.ok()) {
        log_line("[solution-io] Save failed: {}", st.error());
        status.set(fmt::format("Save failed: {}", st.error()), StatusKind::Error);
        return;
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // The size is only for the log and the file is already written, so a failed lookup logs 0
    // bytes instead of failing the save.
    if (ec) size = 0;
    log_line("[solution-io] Saved {} ({} bytes)", path.string(), size);
    status.set(fmt::format("Saved {}", path.string()), StatusKind::Success);
}

}  // namespace norvik
