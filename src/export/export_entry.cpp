/*
 * Turns one stored solution file into an export named after it. export_solution_file loads the
 * game, derives the metadata and the base name, and hands both to the companion writer or the JSON
 * writer. is_already_exported and ExportNameClaims get their names from the same export_base_name,
 * so a change to the naming rule belongs there, or the checks would stop matching the files
 * written.
 */
#include "src/export/export_entry.h"

#include "common/json.h"
#include "poker_eval/card.h"
#include "src/spot/action_model.h"
#include "src/export/companion_export.h"
#include "src/export/export_source.h"
#include "src/export/json_export.h"
#include "src/solution_io/rebuild.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <memory>
#include <system_error>

namespace norvik {

namespace fs = std::filesystem;

// ICU lower-cases UTF-16, so the text is converted, mapped and converted back. Both conversions
// run twice, first without a buffer to learn the length and then into one of that size. Malformed
// UTF-8 comes back as an error.
Result<std::string> lower_case_utf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n16 = 0;
    u_strFromUTF8(nullptr, 0, &n16, text.data(), int32_t(text.size()), &status);
    // The length query has no room to write, so an overflow status is the expected answer and the
    // length is valid all the same.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return err_text(u_errorName(status));
    std::u16string utf16(size_t(n16), u'\0');
    // ICU functions do nothing when the status passed in already holds a failure, so it is reset
    // before the next call.
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(utf16.data()), n16, nullptr, text.data(), int32_t(text.size()), &status);
    // The buffer has no room for a terminator; ICU reports that as a warning, which U_FAILURE does
    // not count.
    if (U_FAILURE(status)) return err_text(u_errorName(status));

    // Lower-casing may lengthen the text (U+0130 becomes two code units): ask, then fill.
    std::u16string lower(utf16.size() + 8, u'\0');
    // The first try allows for eight extra code units. On overflow `n` is the length needed, so
    // the second try fits: 10 units growing to 20 overflow the buffer of 18, which is then made 20
    // long.
    for (int tries = 0; tries < 2; ++tries) {
        status = U_ZERO_ERROR;
        int32_t n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), int32_t(lower.size()),
                                 reinterpret_cast<const UChar*>(utf16.data()), int32_t(utf16.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.assign(size_t(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return err_text(u_errorName(status));
        // Cuts off the unused zero units, which would otherwise be converted into the name.
        lower.resize(size_t(n));
        break;
    }
    int32_t n8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, reinterpret_cast<const UChar*>(lower.data()), int32_t(lower.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return err_text(u_errorName(status));
    std::string out(size_t(n8), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8, nullptr, reinterpret_cast<const UChar*>(lower.data()), int32_t(lower.size()), &status);
    if (U_FAILURE(status)) return err_text(u_errorName(status));
    return out;
}

Result<std::string> export_base_name(const fs::path& solution) {
    const std::string stem = solution.stem().string();
    if (stem.empty() || stem == "." || stem == ".." || !json::valid_utf8(stem)) return err_text("invalid filename");
    auto lower = lower_case_utf8(stem);
    if (!lower.ok()) return err_text("invalid filename");
    return std::move(lower).value();
}

ExportMetadata export_metadata(const SolutionMeta& meta, std::span<const uint8_t> board) {
    ExportMetadata m;
    // A shorter board simply gives fewer texts, and cards after the third are left out.
    for (size_t i = 0; i < 3 && i < board.size(); ++i) m.board.push_back(poker_eval::card_text(board[i]));
    m.starting_pot = meta.config.starting_pot;
    m.effective_stack = meta.config.effective_stack;
    m.rake_rate = double(meta.config.rake_rate);
    m.rake_cap = double(meta.config.rake_cap);
    m.bet_sizing_profile = meta.profile_name;
    m.oop_range = meta.oop_range;
    m.ip_range = meta.ip_range;
    m.solver_iterations = meta.iterations;
    m.solver_target_pct = double(meta.config.target_exploit_pct);
    return m;
}

Result<ExportStats> export_solution_file(const fs::path& input, const fs::path& out_dir, bool companion,
                                         int32_t zstd_level) {
    auto opened = read_solution_file(input);
    if (!opened.ok()) return opened.context("load");
    // Held on the heap so it is released as soon as this call is done with it.
    auto solution = std::make_unique<OpenedSolution>(std::move(opened).value());
    const gto::Solver& game = solution->solver;
    // Guards the three indexed reads that build `flop`.
    if (game.board.size() < 3) return err_text("root board has fewer than 3 cards");
    const ExportMetadata meta = export_metadata(solution->meta, game.board);
    // Settled before any output is created, so an unusable name leaves the output folder as it
    // was.
    auto base = export_base_name(input);
    if (!base.ok()) return err_text(base.error());

    const std::array<gto::Card, 3> flop{game.board[0], game.board[1], game.board[2]};
    SolverExportSource source(game);
    if (companion) {
        // A stem of spaces alone passes export_base_name, so this branch refuses it itself.
        if (trim_unicode_whitespace(*base).empty()) return err_text("export norvik: export: base_name is empty");
        std::error_code ec;
        // A folder that already exists is no error; `ec` reports only a real failure.
        fs::create_directories(out_dir, ec);
        if (ec) return err("export norvik: create output dir: {}", ec.message());
        // The JSON files are always level 3; the level is the companion file's alone.
        auto stats = write_companion_file(out_dir / (*base + ".norvik"), zstd_level, source, solution->meta.config,
                                          flop, meta);
        if (!stats.ok()) return stats.context("export norvik");
        return stats;
    }
    auto stats = write_json_manifest(source, solution->meta.config, flop, meta, out_dir, *base);
    if (!stats.ok()) return stats.context("export json");
    return stats;
}

bool is_already_exported(const fs::path& out_dir, const fs::path& solution, bool companion) {
    auto base = export_base_name(solution);
    // An unusable name counts as not exported; export_solution_file reports the error itself.
    if (!base.ok()) return false;
    if (companion) return is_complete_companion_file(out_dir / (*base + ".norvik"));
    std::error_code ec;
    // The error_code overload does not throw, so a missing folder or a failed lookup answers
    // false.
    return fs::is_regular_file(out_dir / *base / "manifest.json.zst", ec);
}

Status ExportNameClaims::claim(const fs::path& solution) {
    auto base = export_base_name(solution);
    if (!base.ok()) return {};  // the export itself reports the bad name
    // emplace leaves an existing entry alone, so the first input keeps the name: after a/Spot.nrx,
    // b/spot.nrx is refused and the error names a/Spot.nrx. Claiming the same path twice is
    // refused as well.
    auto [it, fresh] = claimed_.emplace(*base, solution);
    if (!fresh)
        return err("export name \"{}\" is already taken by {} in this listing", *base, it->second.string());
    return {};
}

}  // namespace norvik
