// The range library: a folder tree of range text files (".range" or ".txt" in any case).
// Listings are read when a menu opens and at most once a second while it stays
// open, never from disk every frame; loading parses with the range grammar and never
// touches a range on failure.
#pragma once

#include "common/result.h"
#include "src/spot/range.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

struct FolderListing {
    std::vector<std::filesystem::path> folders, files;  // each sorted by byte order
};
// Not a folder, extension (after the last dot, not a leading one) "range" or "txt" in any case.
bool is_range_file_name(std::string_view name);
// One folder's subfolders and range files; an unreadable folder lists empty, and entries
// of unknown type count as files.
FolderListing list_range_folder(const std::filesystem::path& folder);

// Listings keyed by folder, each at most a second old.
class ListingCache {
public:
    const FolderListing& get(const std::filesystem::path& folder, double now_seconds);
    void clear() { entries_.clear(); }
    size_t reads() const { return reads_; }

private:
    std::map<std::filesystem::path, std::pair<double, FolderListing>> entries_;
    size_t reads_ = 0;
};

// The file's text parsed as a range; the path is taken inside `library` when relative.
Result<Range> read_range_file(const std::filesystem::path& library, const std::filesystem::path& file,
                              std::string* text = nullptr);

}  // namespace norvik
