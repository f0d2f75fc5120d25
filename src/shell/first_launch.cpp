/*
 * Prepares the user data folder before the window opens: it moves older data over, creates the
 * folder tree, copies default content from a template folder and writes a marker file. The marker
 * is tested right after the migration and ends the set-up early when present. Failures are written
 * to the given stream and do not stop start-up.
 */
#include "src/shell/first_launch.h"

#include "common/fs.h"
#include "common/platform/paths.h"

#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace norvik {

namespace {
// The order matters: folder pairs are built from an earlier and a later seat, giving "utgvsmp" but
// not "mpvsutg".
constexpr const char* kSeats[] = {"utg", "mp", "co", "bu", "sb", "bb"};

// Exists means its metadata can be read; whether it is a folder is not asked.
bool metadata_readable(const fs::path& p) {
    // With an error code the call does not throw. A path that cannot be examined, for instance for
    // lack of permission, counts as absent.
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}
}  // namespace

std::vector<fs::path> first_launch_folders() {
    // The count is 4 plain folders, 6 range folders and 3 × 15 seat pairs, 60 in all.
    std::vector<fs::path> out = {"jobs", "betsizes", "spots", "gameconfigs"};
    for (const char* seat : kSeats) out.push_back(fs::path("ranges") / seat);
    for (const char* pot : {"3bp", "4bp", "srp"})
        for (size_t i = 0; i < 6; ++i)
            for (size_t j = i + 1; j < 6; ++j)
                out.push_back(fs::path("library") / pot / (std::string(kSeats[i]) + "vs" + kSeats[j]));
    return out;
}

std::optional<fs::path> find_template_dir(const fs::path& executable) {
    fs::path dir = executable.parent_path();
    // A bare file name has no parent; going on would search relative to the working directory.
    if (dir.empty()) return std::nullopt;
    fs::path beside = dir / "templates";
    if (metadata_readable(beside)) return beside;
    fs::path project = dir.parent_path().parent_path() / "installer" / "assets" / "templates";
    if (metadata_readable(project)) return project;
    return std::nullopt;
}

void bootstrap_user_data(const std::optional<fs::path>& base, const std::optional<fs::path>& executable,
                         std::ostream& err) {
    if (!base) {
        err << "[bootstrap] couldn't resolve user data directory — skipping\n";
        return;
    }
    // Comes before the marker test, so it is called on every start with a known base folder, not
    // just the first.
    migrate_legacy_data_dir(*base);
    fs::path root = *base / "norvik";
    fs::path marker = root / ".bootstrap_v2";
    if (metadata_readable(marker)) return;

    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        err << "[bootstrap] folder creation failed: " << root.string() << ": " << ec.message() << "\n";
    } else {
        for (const auto& rel : first_launch_folders()) {
            fs::path p = root / rel;
            fs::create_directories(p, ec);
            if (ec) {
                err << "[bootstrap] folder creation failed: " << p.string() << ": " << ec.message() << "\n";
                // The first failure ends folder creation, but the template copy and the marker are
                // still attempted.
                break;
            }
        }
    }

    std::optional<fs::path> templates = executable ? find_template_dir(*executable) : std::nullopt;
    if (!templates) {
        err << "[bootstrap] no templates/ directory found; skipping default content\n";
    } else {
        for (const char* sub : {"betsizes", "ranges", "spots", "gameconfigs"}) {
            fs::path src = *templates / sub;
            // A template folder need not hold all four subfolders; an absent one is skipped
            // without a message.
            if (!metadata_readable(src)) continue;
            auto st = copy_dir_recursive(src, root / sub);
            if (!st.ok()) {
                err << "[bootstrap] template copy from " << templates->string() << " failed: " << st.error() << "\n";
                break;
            }
        }
    }

    // Reached after failed steps too, so once this write succeeds later starts do not repeat them.
    // If the write itself fails, the next start goes through the whole set-up again.
    auto st = write_file_atomic(marker, "1\n");
    if (!st.ok())
        err << "[bootstrap] couldn't write marker file " << marker.string() << ": " << st.error() << "\n";
    else
        err << "[bootstrap] first-launch setup complete at " << root.string() << "\n";
}

void bootstrap_user_data() { bootstrap_user_data(roaming_base_dir(), executable_path(), std::cerr); }

}  // namespace norvik
