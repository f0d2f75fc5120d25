// Where the per-user data lives. The roaming base folder is APPDATA when set (kept for
// users and scripts that set it), else XDG_CONFIG_HOME, else $HOME/.config; the data
// folder is `norvik` inside it. One resolver serves the log, the settings and first launch.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// The base folder, or nothing when no variable names one.
std::optional<std::filesystem::path> roaming_base_dir();
// Renames a folder left under the former name (`derez-odirid`) to `norvik` when `norvik`
// does not exist yet; failures are ignored.
void migrate_legacy_data_dir(const std::filesystem::path& base);
// The user data folder joined with `name` (empty name: the folder itself); runs the legacy
// migration first. Creates nothing.
std::optional<std::filesystem::path> user_data_dir(std::string_view name);

// Appends every file below `dir` (down to five sub-folder levels) whose extension equals
// `ext` ignoring ASCII case, as paths relative to `base`. Reports no error.
void list_files_recursive(const std::filesystem::path& dir, const std::filesystem::path& base,
                          std::string_view ext, std::vector<std::filesystem::path>& out, int depth = 0);
// Copies a folder tree without overwriting existing files; stops at the first error. Links
// to folders are skipped and the depth is bounded, so a link loop cannot recurse forever.
Status copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// Path of the running executable, or nothing.
std::optional<std::filesystem::path> executable_path();

}  // namespace norvik
