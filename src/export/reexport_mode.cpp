/*
 * Exports saved spots again from the command line, either one file or the .nrx files of a folder.
 * Both ways share the output folder and compression level and go through export_solution_file. A
 * single file may be written as JSON and its failure is returned at once, while a folder run
 * carries on past failed files and reports them at the end.
 */
#include "src/export/reexport_mode.h"

#include "common/alloc.h"
#include "common/log.h"
#include "src/shell/cli.h"
#include "src/export/export_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

namespace norvik {

namespace fs = std::filesystem;

// The option must be in `args`, followed by the input and the output folder; at() throws
// std::out_of_range if either is missing. The result counts river trees for a single file, but
// exported spots for a folder.
Result<uint64_t> run_reexport_mode(const std::vector<std::string>& args) {
    const size_t at = *find_option(args, "--reexport-norvik");
    const fs::path input = args.at(at + 1);
    const fs::path out_dir = args.at(at + 2);
    int32_t level = 3;
    // A level that does not parse leaves the default of 3 in place.
    if (auto v = option_value(args, "--zstd"))
        if (auto n = parse_zstd_level(*v)) level = *n;
    const auto format = option_value(args, "--export-format");
    const bool json = format && *format == "json";

    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) {
        report_line("[reexport] mkdir {}: {}", out_dir.string(), ec.message());
        return err("mkdir {}: {}", out_dir.string(), ec.message());
    }

    // A path that does not exist also lands here, so its error comes from the export itself.
    if (!fs::is_directory(input, ec)) {
        auto stats = export_solution_file(input, out_dir, !json, level);
        if (!stats.ok()) {
            report_line("[reexport] error: {}", stats.error());
            return err_text(stats.error());
        }
        log_line("[reexport] ok: {} river trees, {} river nodes, {} manifest nodes", stats->river_trees,
                 stats->river_nodes, stats->manifest_nodes);
        // Flushed at once, because stdout is usually buffered when it goes to a pipe.
        std::fputs(fmt::format("REEXPORT_OK river_trees={}\n", stats->river_trees).c_str(), stdout);
        std::fflush(stdout);
        return uint64_t(stats->river_trees);
    }

    std::optional<uint64_t> limit;
    if (auto v = option_value(args, "--limit")) limit = parse_limit(*v);
    std::vector<fs::path> files;
    fs::directory_iterator it(input, ec);
    if (ec) {
        report_line("[reexport] read dir {}: {}", input.string(), ec.message());
        return err("read dir {}: {}", input.string(), ec.message());
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".nrx") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting first makes the limit pick the same files on each
    // run over the same folder.
    std::sort(files.begin(), files.end());
    if (limit && files.size() > *limit) files.resize(size_t(*limit));
    log_line("[reexport] folder {}: {} spots", input.string(), files.size());

    // A folder always gives companion files: that is what the batch export reads back.
    ExportNameClaims names;
    uint64_t ok = 0, failed = 0;
    for (const auto& file : files) {
        // A refused claim counts the file as failed without exporting it.
        Status claimed = names.claim(file);
        auto stats = claimed.ok() ? export_solution_file(file, out_dir, true, level) : Result<ExportStats>(err_text(claimed.error()));
        if (stats.ok()) {
            ++ok;
        } else {
            ++failed;
            report_line("[reexport] FAILED {}: {}", file.string(), stats.error());
        }
        release_free_memory();
    }
    report_line("[reexport] folder done: {} ok, {} failed", ok, failed);
    // One failure makes the whole run an error, though the spots already exported stay in place.
    if (failed > 0) return err("{} of {} files failed", failed, files.size());
    return ok;
}

}  // namespace norvik
