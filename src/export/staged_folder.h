// An export folder is built beside its target under a temporary name and swapped in only
// when the whole export succeeded: the old folder is renamed aside, the new one renamed
// in, then the old one deleted. A process killed in between leaves the old export whole
// (in place, or aside under ".{name}.old-…", where the next export of that name puts it
// back) and never a half-written one under the target's name.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>

namespace norvik {

class StagedFolder {
public:
    // Creates the parent folder with its missing ancestors, restores an old export left
    // aside by an interrupted swap, removes leftovers of earlier interrupted exports of
    // this name, and creates an empty staging folder. Errors are the system's text.
    static Result<StagedFolder> create(const std::filesystem::path& target);

    StagedFolder(StagedFolder&& o) noexcept;
    StagedFolder& operator=(StagedFolder&&) = delete;
    // Deletes the staging folder unless it was committed.
    ~StagedFolder();

    const std::filesystem::path& path() const { return staging_; }
    const std::filesystem::path& target() const { return target_; }

    // Puts the staging folder in the target's place. On failure the old export is left
    // (or put back) in place and the staging folder is deleted by the destructor.
    Status commit();

private:
    StagedFolder(std::filesystem::path target, std::filesystem::path staging, std::string aside)
        : target_(std::move(target)), staging_(std::move(staging)), aside_name_(std::move(aside)) {}
    std::filesystem::path target_;
    std::filesystem::path staging_;
    std::string aside_name_;
    bool committed_ = false;
};

}  // namespace norvik
