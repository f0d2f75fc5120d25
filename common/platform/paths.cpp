/*
 * Finds the per-user data folder from environment variables, and walks folder trees to list or
 * copy files. user_data_dir reads the environment anew on each call and runs the migration before
 * it builds the path, so callers get the current name even when the old folder was still there.
 * The two walks treat failure differently: listing leaves out what it cannot read, while copying
 * returns its first error as a Status.
 */
#include "common/platform/paths.h"

#include "common/text.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace norvik {

namespace {
const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}
}  // namespace

std::optional<fs::path> roaming_base_dir() {
    if (const char* a = std::getenv("APPDATA")) return fs::path(a);
    if (const char* x = env_nonempty("XDG_CONFIG_HOME")) return fs::path(x);
    if (const char* h = std::getenv("HOME")) return fs::path(h) / ".config";
    return std::nullopt;
}

void migrate_legacy_data_dir(const fs::path& base) {
    std::error_code ec;
    auto target = base / "norvik";
    auto legacy = base / "derez-odirid";
    // When it cannot be determined whether the target exists, ec is set and nothing is renamed.
    if (fs::exists(target, ec) || ec) return;
    if (!fs::exists(legacy, ec)) return;
    fs::rename(legacy, target, ec);
}

std::optional<fs::path> user_data_dir(std::string_view name) {
    auto base = roaming_base_dir();
    if (!base) return std::nullopt;
    migrate_legacy_data_dir(*base);
    auto dir = *base / "norvik";
    // Joining an empty name would add a trailing slash to the path, so the folder is returned
    // before the join.
    if (name.empty()) return dir;
    return dir / fs::path(std::string(name));
}

void list_files_recursive(const fs::path& dir, const fs::path& base, std::string_view ext,
                          std::vector<fs::path>& out, int depth) {
    // The starting folder has depth 0, so files five sub-folders down are still listed and those
    // in a sixth are left out.
    if (depth > 5) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::string want = to_lower_ascii(ext);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        std::error_code ec2;
        if (fs::is_directory(p, ec2)) {
            list_files_recursive(p, base, ext, out, depth + 1);
            continue;
        }
        auto e = p.extension().string();
        // Leaves out names without an extension and names that end in a bare dot, whose extension
        // is just ".". The comparison below drops the dot, so ".TXT" matches "txt".
        if (e.size() < 2) continue;
        if (to_lower_ascii(std::string_view(e).substr(1)) == want) out.push_back(fs::relative(p, base, ec2));
    }
}

namespace {
// Deeper template trees than this are refused rather than walked.
constexpr int kMaxCopyDepth = 16;

Status copy_dir_at(const fs::path& src, const fs::path& dst, int depth) {
    // Checked before the folder is created. Level 16 is still copied; a folder at level 17 ends
    // the whole copy with an error instead of being left out silently.
    if (depth > kMaxCopyDepth) return err("copy {}: folders nested deeper than {} levels", src.string(), kMaxCopyDepth);
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return err("mkdir {}: {}", dst.string(), ec.message());
    fs::directory_iterator it(src, ec), end;
    if (ec) return err("readdir {}: {}", src.string(), ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return err("readdir entry: {}", ec.message());
        auto target = dst / it->path().filename();
        std::error_code ec2;
        // A link to a folder is not followed: a link loop cannot recurse without end.
        if (it->is_symlink(ec2) && fs::is_directory(it->path(), ec2)) continue;
        if (fs::is_directory(it->path(), ec2)) {
            auto st = copy_dir_at(it->path(), target, depth + 1);
            if (!st.ok()) return st;
            continue;
        }
        // An existing file is kept as it is, so copying again adds only the files that are not
        // there yet.
        if (fs::exists(target, ec2)) continue;
        fs::copy_file(it->path(), target, ec2);
        if (ec2) return err("copy {} → {}: {}", it->path().string(), target.string(), ec2.message());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // entering its body again; this check reports that error.
    if (ec) return err("readdir entry: {}", ec.message());
    return {};
}
}  // namespace

Status copy_dir_recursive(const fs::path& src, const fs::path& dst) { return copy_dir_at(src, dst, 0); }

std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace norvik
