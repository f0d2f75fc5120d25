// config.json: the settings record read once at start-up and written back whole after every
// change. The reader is strict (one bad member ignores the whole file, so a half-understood
// file never mixes with defaults); the writer emits the 22 members in field order and
// replaces the file atomically, so a failed write never leaves a file that loses settings.
#pragma once

#include "common/result.h"
#include "src/shell/settings.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvik {

// Reads the file's text. `logical_cpus` is the default of a missing `solver_cores`.
Result<Settings> parse_settings(std::string_view text, uint64_t logical_cpus);
// The file's bytes: pretty JSON, no line break after the closing brace. Fails when a folder
// is not valid UTF-8. A non-finite `ui_scale_base` is clamped first (NaN to 1.0, infinities
// to the zoom range) so the file always reads back.
Result<std::string> serialize_settings(const Settings& settings);

// The record used when no file is usable.
Settings default_settings(uint64_t logical_cpus);

// config.json in the user data folder (the data-folder resolver; "." as base when it names
// none). Creates the folder; a failure shows at the read or write.
std::filesystem::path settings_path();

// What loading depends on outside the file; tests replace it.
struct SettingsEnvironment {
    std::filesystem::path path;
    // Data folder joined with a name, or nothing.
    std::function<std::optional<std::filesystem::path>(std::string_view)> data_dir;
    uint64_t logical_cpus = 1;
    uint64_t physical_cores = 1;
};
SettingsEnvironment system_settings_environment();

struct LoadedSettings {
    Settings settings;
    bool migrated = false;  // the one-time core migration ran and wrote the file
};
// Never fails: an unusable file gives the defaults and stays untouched; fills the empty
// folders; runs the one-time core-count migration (the only start-up write).
LoadedSettings load_settings(const SettingsEnvironment& env);
Settings load_settings();

// Writes the whole record; the error is for tests and logs, callers go on either way.
Status save_settings(const Settings& settings, const std::filesystem::path& path);
Status save_settings(const Settings& settings);

// Physical cores from /sys (distinct core and package pairs), or the logical count.
uint64_t physical_core_count();

}  // namespace norvik
