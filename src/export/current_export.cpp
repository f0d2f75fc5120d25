/*
 * Carries one save action from the dialog to the status message: it suggests a name, splits the
 * chosen path into an output folder and a base name, gathers the metadata and has
 * write_json_manifest write the spot folder. The flop comes from the solved game, while pot,
 * stack, rake, ranges and profile name are read from the view at the time of the call. Failures go
 * through one local helper, which logs the full text and shows its first line.
 */
#include "src/export/current_export.h"

#include "common/json.h"
#include "common/log.h"
#include "src/export/export_source.h"
#include "src/export/json_export.h"

#include <fmt/format.h>

#include <cctype>

namespace norvik {

namespace {

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, and bytes of
    // non-ASCII text are negative where char is signed.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first so that the subtraction cannot wrap around.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The first line of a message, a carriage return before its line feed dropped.
std::string first_line(const std::string& text) {
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) return text;
    std::string line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The flop the export describes: the solved game's own, whatever the setup shows now.
std::array<std::optional<poker_eval::Card>, 3> game_flop(const CurrentExportView& view) {
    std::array<std::optional<poker_eval::Card>, 3> flop{view.board_slots[0], view.board_slots[1], view.board_slots[2]};
    // With no solved game, or one holding fewer than three cards, the setup's slots stand, empty
    // ones included.
    if (view.solved && view.solved->board.size() >= 3)
        for (size_t i = 0; i < 3; ++i) flop[i] = view.solved->board[i];
    return flop;
}

}  // namespace

// As, Kd, Qh with the profile "My Profile" give "askdqh_my_profile". Empty slots are skipped, so a
// partial flop still adds its cards.
std::string default_export_name(const std::array<std::optional<poker_eval::Card>, 3>& flop,
                                const std::string& profile_name) {
    std::string board;
    for (const auto& c : flop)
        if (c) board += poker_eval::card_text(*c);
    if (board.empty()) board = "noboard";
    std::string profile = profile_name;
    for (char& c : profile)
        if (c == ' ') c = '_';
    return fmt::format("{}_{}", lower(board), lower(profile));
}

// stem() has already taken off the last extension when the loops run: "Spot.json.gz" arrives as
// "Spot.json" and becomes "Spot".
std::string current_export_base_name(const std::filesystem::path& chosen) {
    std::string stem = chosen.stem().string();
    if (stem.empty() || stem == "." || stem == ".." || !json::valid_utf8(stem)) return "spot";
    while (ends_with(stem, ".gz")) stem.resize(stem.size() - 3);
    while (ends_with(stem, ".json")) stem.resize(stem.size() - 5);
    return stem;
}

FileDialogRequest export_solution_request(const CurrentExportView& view) {
    FileDialogRequest r;
    r.kind = FileDialogKind::Save;
    r.title = "Export solution (name becomes the output folder)";
    r.file_name = default_export_name(game_flop(view), view.profile_name);
    r.start_folder = view.profiles_folder;
    return r;
}

void export_current_solution(const CurrentExportView& view, FileDialogs& dialogs, StatusMessage& status) {
    // Returns void, so `return fail(...)` reports the error and leaves in one statement.
    auto fail = [&](const std::string& why) {
        log_line("[export] failed: {}", why);
        status.set(fmt::format("Export failed: {}", first_line(why)), StatusKind::Error);
    };
    auto answer = dialogs.show(export_solution_request(view));
    if (!answer.ok()) return fail(answer.error());  // no dialog could be shown: say why
    if (!answer.value()) return;                    // cancelled
    const std::filesystem::path chosen = *answer.value();
    std::filesystem::path out_dir = chosen.parent_path();
    // A bare file name has no parent path; the output then goes to the working directory.
    if (out_dir.empty()) out_dir = ".";
    const std::string base = current_export_base_name(chosen);
    if (!view.solved) return fail("No solve to export — run a solve first.");

    const gto::Solver& game = *view.solved;
    // Guards the indexed reads of the first three cards below.
    if (game.board.size() < 3) return fail("the solved game holds no flop");
    ExportMetadata meta;
    for (size_t i = 0; i < 3; ++i) meta.board.push_back(poker_eval::card_text(game.board[i]));
    // Turn and river come from the setup's slots and are added only when set, so the list holds
    // three to five cards.
    for (size_t i = 3; i < 5; ++i)
        if (view.board_slots[i]) meta.board.push_back(poker_eval::card_text(*view.board_slots[i]));
    meta.starting_pot = view.config.starting_pot;
    meta.effective_stack = view.config.effective_stack;
    meta.rake_rate = double(view.config.rake_rate);
    meta.rake_cap = double(view.config.rake_cap);
    meta.bet_sizing_profile = view.profile_name;
    meta.oop_range = format_range(view.ranges[0]);
    meta.ip_range = format_range(view.ranges[1]);
    // Null when the last event is of another kind; the iteration count is then written as 0.
    const auto* fin = view.last_event.get<SolverEvent::Finished>();
    meta.solver_iterations = fin ? fin->iterations : 0;
    meta.solver_target_pct = double(view.config.target_exploit_pct);

    const std::array<gto::Card, 3> flop{game.board[0], game.board[1], game.board[2]};
    const SolverExportSource source(game);
    auto stats = write_json_manifest(source, view.config.clone(), flop, meta, out_dir, base);
    if (!stats.ok()) return fail(stats.error());
    const std::filesystem::path spot = out_dir / base;
    log_line("[export] {} manifest nodes + {} river trees ({} river nodes) → {}", stats->manifest_nodes,
             stats->river_trees, stats->river_nodes, spot.string());
    status.set(fmt::format("Exported → {}", spot.string()), StatusKind::Success);
}

}  // namespace norvik
