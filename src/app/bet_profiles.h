// The profiles library as the spot setup uses it: a folder tree of bet-sizing profile files
// (".json" in any case, five levels deep), listed when the picker opens and at most once a
// second while it stays open; and the rules of the Save bet sizing profile window, whose
// library name becomes a file name, so a name that would leave the folder, hide the file or
// name nothing is refused with a message instead of being written.
#pragma once

#include "src/spot/bet_sizing.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// Profile files under `folder` as paths relative to it, sorted component by component.
std::vector<std::filesystem::path> list_profile_files(const std::filesystem::path& folder);

class ProfileListingCache {
public:
    const std::vector<std::filesystem::path>& get(const std::filesystem::path& folder, double now_seconds);
    void clear() { folder_.reset(); }
    size_t reads() const { return reads_; }

private:
    std::optional<std::filesystem::path> folder_;
    double read_at_ = 0;
    std::vector<std::filesystem::path> files_;
    size_t reads_ = 0;
};

// The picker's text of an entry: the file name without extension, or the whole relative
// path when that leaves nothing.
std::string profile_entry_label(const std::filesystem::path& relative);

// The trimmed name with every space turned into "_": the library file's stem.
std::string profile_file_stem(std::string_view name);
// Why a typed name cannot be saved to the library, or nothing when it can.
std::optional<std::string> profile_name_problem(std::string_view typed_name);

}  // namespace norvik
