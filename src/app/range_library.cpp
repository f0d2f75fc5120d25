/*
 * Serves folder listings from an ageing cache and turns one range file into a parsed range or an
 * error.
 */
#include "src/app/range_library.h"

#include "common/fs.h"

#include <algorithm>
#include <system_error>

namespace norvik {

const FolderListing& ListingCache::get(const std::filesystem::path& folder, double now) {
    auto it = entries_.find(folder);
    // A time earlier than the stored one also counts as stale, so a clock set back cannot freeze
    // an entry.
    if (it == entries_.end() || now - it->second.first >= 1.0 || now < it->second.first) {
        ++reads_;
        it = entries_.insert_or_assign(folder, std::pair{now, list_range_folder(folder)}).first;
    }
    return it->second.second;
}

Result<Range> read_range_file(const std::filesystem::path& library, const std::filesystem::path& file, std::string* text) {
    auto body = read_file(file.is_absolute() ? file : library / file);
    if (!body.ok()) return err("read {}: {}", file.string(), body.error());
    if (text) *text = body.value();
    return parse_range(body.value());
}

}  // namespace norvik
