/*
 * Builds an export in a hidden sibling of the target, so the final swap is two renames within one
 * parent folder and copies no file data. The factory first repairs what an interrupted run left
 * behind, then hands out an empty staging folder. The caller fills that folder and commits;
 * without a successful commit the destructor deletes it. Leftovers are recognised by name alone,
 * so the name patterns used for creating and for matching must stay in step.
 */
#include "src/export/staged_folder.h"

#include "common/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace norvik {

namespace fs = std::filesystem;

namespace {

// Added to the process id in folder names, so one process can stage the same target repeatedly
// without reusing a name.
std::atomic<uint64_t> g_sequence{0};

// True when `name` is ".{base}.{kind}-{digits}-{digits}", the names this file gives out;
// matching the whole shape keeps one export from touching another name's folders.
bool is_leftover(const std::string& name, const std::string& base, std::string_view kind) {
    // For base "a" and kind "old", ".a.old-812-0" leaves "812-0" and matches; ".a.old-812" has no
    // second number and is refused.
    const std::string prefix = fmt::format(".{}.{}-", base, kind);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
    // Only the first dash is exempt, so a second one fails the digit test.
    for (size_t i = 0; i < rest.size(); ++i)
        if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
    return true;
}

// Best effort: it runs when the swap is already done, so a failure is not reported.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Puts everything written under `dir` on the disk: one call for thousands of river files.
Status sync_tree(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err_text(std::strerror(errno));
    // Flushes the whole filesystem that holds the folder, not just this tree.
    const int r = ::syncfs(fd);
    // Saved before the close below, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (r != 0) return err_text(std::strerror(e));
    return {};
}

}  // namespace

Result<StagedFolder> StagedFolder::create(const fs::path& target) {
    const fs::path parent = target.parent_path();
    const std::string base = target.filename().string();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err_text(ec.message());

    // Collected first and deleted later, because changing a folder during iteration leaves it
    // unspecified which entries the iterator still sees.
    std::vector<fs::path> partial, aside;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_leftover(name, base, "partial")) partial.push_back(it->path());
        else if (is_leftover(name, base, "old")) aside.push_back(it->path());
    }
    if (ec) return err_text(ec.message());
    // A swap cut short between its two renames left the good export aside: put it back.
    if (!fs::exists(target, ec)) {
        for (auto it = aside.begin(); it != aside.end(); ++it) {
            // The manifest is the mark of a complete export; a folder without it is not restored.
            if (!fs::is_regular_file(*it / "manifest.json.zst", ec)) continue;
            fs::rename(*it, target, ec);
            if (!ec) {
                log_line("[export] restored {} from an interrupted export", target.string());
                // Erasing invalidates the iterator, so the loop has to end here.
                aside.erase(it);
                break;
            }
        }
    }
    for (const auto& p : partial) fs::remove_all(p, ec);
    for (const auto& p : aside) fs::remove_all(p, ec);

    const uint64_t seq = g_sequence.fetch_add(1);
    const std::string tag = fmt::format("{}-{}", ::getpid(), seq);
    fs::path staging = parent / fmt::format(".{}.partial-{}", base, tag);
    // Cleanup errors are dropped; only a failure to create the staging folder ends the call.
    ec.clear();
    fs::remove_all(staging, ec);
    fs::create_directory(staging, ec);
    if (ec) return err_text(ec.message());
    return StagedFolder(target, staging, fmt::format(".{}.old-{}", base, tag));
}

StagedFolder::StagedFolder(StagedFolder&& o) noexcept
    : target_(std::move(o.target_)), staging_(std::move(o.staging_)), aside_name_(std::move(o.aside_name_)),
      committed_(o.committed_) {
    o.committed_ = true;  // the moved-from shell owns nothing
}

StagedFolder::~StagedFolder() {
    if (committed_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

Status StagedFolder::commit() {
    // The data must be on disk before the renames, or a power cut could leave the target's name on
    // files with missing contents.
    if (auto st = sync_tree(staging_); !st) return st.context("sync");
    const fs::path aside = target_.parent_path() / aside_name_;
    std::error_code ec;
    // Looks at the entry itself, so even a dangling link under the target's name is moved aside.
    const bool had_old = fs::exists(fs::symlink_status(target_, ec));
    if (had_old) {
        fs::rename(target_, aside, ec);
        if (ec) return err_text(ec.message());
    }
    // Until this succeeds nothing carries the target's name; an interruption here is what create()
    // repairs.
    fs::rename(staging_, target_, ec);
    if (ec) {
        // A separate code keeps the first error for the caller while the old export is put back.
        std::error_code back;
        if (had_old) fs::rename(aside, target_, back);
        return err_text(ec.message());
    }
    committed_ = true;
    sync_dir(target_.parent_path());
    if (had_old) fs::remove_all(aside, ec);
    return {};
}

}  // namespace norvik
