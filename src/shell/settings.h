// The user's settings (config.json): one plain record whose field order is the order of
// the file's members. Optional folders are absent until filled at start-up or picked.
#pragma once

#include "src/shell/settings_enums.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvik {

struct Settings {
    std::optional<std::filesystem::path> ranges_folder;
    std::optional<std::filesystem::path> profiles_folder;
    std::optional<std::filesystem::path> preflop_ranges_folder;
    std::optional<std::filesystem::path> jobs_folder;
    std::optional<std::filesystem::path> library_folder;
    std::optional<std::filesystem::path> spots_folder;
    std::optional<std::filesystem::path> gameconfigs_folder;
    bool dark_mode = true;
    ExportFormat export_format = ExportFormat::Norvik;
    int32_t zstd_level = 3;
    bool skip_existing_solves = true;
    bool skip_existing_exports = true;
    uint64_t solver_cores = 1;  // the logical processor count in every default
    Algorithm algorithm = Algorithm::HsDcfr15;
    SolverDevice solver_device = SolverDevice::Cpu;
    bool progress_overlay_enabled = false;
    bool four_color_deck = true;
    bool bb_display = true;
    bool ev_zero_baseline = true;
    bool scale_with_window = false;
    float ui_scale_base = 1.0f;
    bool cores_migrated_to_logical = false;

    bool operator==(const Settings&) const = default;
    Settings clone() const { return *this; }
};

}  // namespace norvik
