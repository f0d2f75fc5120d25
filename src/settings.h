// The user's settings (config.json). For now only what the modules written so far read;
// the application shell grows this record with the rest of the file's keys. Optional
// folders are absent until the user picks one.
#pragma once

#include <filesystem>
#include <optional>

namespace norvik {

struct Settings {
    // Start folder of the range text save dialog (key "ranges_folder").
    std::optional<std::filesystem::path> ranges_folder;

    bool operator==(const Settings&) const = default;
};

}  // namespace norvik
