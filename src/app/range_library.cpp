#include "src/app/range_library.h"

#include "common/fs.h"

#include <algorithm>
#include <system_error>

namespace norvik {

FolderListing list_range_folder(const std::filesystem::path& folder) {
    FolderListing out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) out.folders.push_back(it->path());
        else if (it->path().extension() == ".range" || it->path().extension() == ".txt") out.files.push_back(it->path());
    }
    if (ec) return {};
    auto by_name = [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); };
    std::sort(out.folders.begin(), out.folders.end(), by_name);
    std::sort(out.files.begin(), out.files.end(), by_name);
    return out;
}

const FolderListing& ListingCache::get(const std::filesystem::path& folder, double now) {
    auto it = entries_.find(folder);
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
