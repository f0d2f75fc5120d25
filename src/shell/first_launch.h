// First launch of the window: the user data folder's tree, the default content copied from
// the template folder shipped with the program, and a marker that makes later starts skip
// all of it. Every report goes to the given stream (standard error), never the log.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace norvik {

// The folders below the user data folder, in creation order (60; with the folder itself 61).
std::vector<std::filesystem::path> first_launch_folders();

// The first template folder that exists: `templates` beside the executable, else
// installer/assets/templates two levels above the executable's folder.
std::optional<std::filesystem::path> find_template_dir(const std::filesystem::path& executable);

// `base`: the roaming base folder (nothing: no folder is known); `executable`: the running
// program's path, or nothing when it cannot be found.
void bootstrap_user_data(const std::optional<std::filesystem::path>& base,
                         const std::optional<std::filesystem::path>& executable, std::ostream& err);
// The same for this process (the data-folder resolver and /proc/self/exe, standard error).
void bootstrap_user_data();

}  // namespace norvik
