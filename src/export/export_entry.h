// One stored solution (.nrx) out to the companion viewer: the entry shared by the
// command-line re-export, the batch export and the library queue. The export is named
// after the solution file's stem in lower case (full Unicode case mapping, ICU's root
// locale), so AsKdQh_SRP.nrx becomes the spot folder or file askdqh_srp.
#pragma once

#include "common/result.h"
#include "src/export/records.h"
#include "src/solution_io/model.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>

namespace norvik {

// The export name of a solution file: its stem, lower-cased. "invalid filename" when the
// path has no stem, the stem is not UTF-8, or it is "." or ".." (which would name the
// output folder itself or its parent).
Result<std::string> export_base_name(const std::filesystem::path& solution);

// Full Unicode lower-case mapping of UTF-8 text in the root locale ("İ" → "i̇", "ΣΑ" → "σα").
Result<std::string> lower_case_utf8(std::string_view text);

// The metadata record of a stored solve: the first three board cards, the config's pot,
// stack, rake and target (f32 widened), and the meta's texts and iteration count.
ExportMetadata export_metadata(const SolutionMeta& meta, std::span<const uint8_t> board);

// Reads `input` and writes its export into `out_dir`: the .norvik file when `companion`,
// else the JSON spot folder (`zstd_level` is for the companion file only). Blocking, on the
// caller's thread; the loaded game is released before it returns. Errors: "load: {}",
// "root board has fewer than 3 cards", "invalid filename", "export norvik: {}",
// "export json: {}". A failure never replaces an earlier complete export of that name.
Result<ExportStats> export_solution_file(const std::filesystem::path& input, const std::filesystem::path& out_dir,
                                         bool companion, int32_t zstd_level);

// True when the export of `solution` in `out_dir` is complete: for the companion file a
// whole header (its magic is written last) and an index frame ending the file, for the JSON folder its manifest (renamed into place last,
// the folder swapped in whole). Never fails: any error answers false.
bool is_already_exported(const std::filesystem::path& out_dir, const std::filesystem::path& solution,
                         bool companion);

// The export names handed out within one listing (a folder re-export, a batch export):
// two inputs whose stems differ only in case would write the same output, so the later
// one is refused rather than overwriting the first.
class ExportNameClaims {
public:
    // Claims the name of `solution`; the error says which earlier input holds it.
    Status claim(const std::filesystem::path& solution);

private:
    std::map<std::string, std::filesystem::path> claimed_;
};

}  // namespace norvik
