/*
 * Lists the profile files of a folder, caches that listing for the picker, and turns typed profile
 * names into labels, file stems or refusal messages. A name is trimmed the same way when checked
 * and when converted, so both see the same text.
 */
#include "src/app/bet_profiles.h"

#include "common/platform/paths.h"
#include "src/spot/action_model.h"

#include <algorithm>

namespace norvik {

std::vector<std::filesystem::path> list_profile_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code overload does not throw, so a missing or unreadable folder yields an empty
    // list.
    if (!std::filesystem::is_directory(folder, ec)) return out;
    list_files_recursive(folder, folder, "json", out);
    // path's operator< compares component by component.
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<std::filesystem::path>& ProfileListingCache::get(const std::filesystem::path& folder, double now) {
    // A clock that runs backwards also forces a reread; otherwise the old listing would persist
    // until time caught up.
    if (!folder_ || *folder_ != folder || now - read_at_ >= 1.0 || now < read_at_) {
        ++reads_;
        files_ = list_profile_files(folder);
        folder_ = folder;
        read_at_ = now;
    }
    return files_;
}

std::string profile_entry_label(const std::filesystem::path& relative) {
    std::string stem = relative.filename().stem().string();
    return stem.empty() ? relative.string() : stem;
}

std::string profile_file_stem(std::string_view name) {
    std::string s(trim_unicode_whitespace(name));
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

std::optional<std::string> profile_name_problem(std::string_view typed) {
    std::string_view name = trim_unicode_whitespace(typed);
    // Must precede the front() call below, which is undefined on an empty view.
    if (name.empty()) return "Type a profile name first.";
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return "A profile name can't contain / or \\ — it becomes the file name.";
    if (name.front() == '.') return "A profile name can't start with a dot.";
    return std::nullopt;
}

}  // namespace norvik
